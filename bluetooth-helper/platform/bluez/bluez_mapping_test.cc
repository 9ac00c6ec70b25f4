#include "platform/bluez/bluez_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test-support/has_value.h"

namespace vesk::bluetooth::bluez {
namespace {

using ::testing::ElementsAreArray;

TEST(BluezMapping, CharacteristicFlagsFollowPropertiesAndEncryption) {
  struct Row {
    const char* name;
    std::uint8_t properties;
    std::uint8_t permissions;
    std::vector<std::string> flags;
  };
  const Row rows[] = {
      {"info: plain read", kPropertyRead, kPermissionReadable, {"read"}},
      {"request: encrypted write",
       kPropertyWrite,
       kPermissionWriteable | kPermissionWriteEncryptionRequired,
       {"write", "encrypt-write"}},
      {"response: encrypted read",
       kPropertyRead,
       kPermissionReadable | kPermissionReadEncryptionRequired,
       {"read", "encrypt-read"}},
      {"write encryption does not leak into reads",
       kPropertyRead,
       kPermissionReadable | kPermissionWriteEncryptionRequired,
       {"read"}},
      {"no properties", 0, kPermissionReadable, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CharacteristicDescription characteristic{Uuid(), row.properties, row.permissions};
    EXPECT_THAT(characteristicFlags(characteristic), ElementsAreArray(row.flags));
  }
}

TEST(BluezMapping, ResultsBecomeTheErrorsBluezTurnsIntoTheSameAttCodes) {
  EXPECT_EQ(errorNameFor(AttResult::success), std::nullopt);
  EXPECT_EQ(errorNameFor(AttResult::invalidOffset), "org.bluez.Error.InvalidOffset");
  EXPECT_EQ(errorNameFor(AttResult::insufficientAuthorization), "org.bluez.Error.NotAuthorized");
  EXPECT_EQ(errorNameFor(AttResult::invalidAttributeValueLength),
            "org.bluez.Error.InvalidValueLength");
  EXPECT_EQ(errorNameFor(static_cast<AttResult>(0x80)), "org.bluez.Error.Failed");
}

TEST(BluezMapping, UuidsAreWrittenInLowerCase) {
  auto uuid = Uuid::fromString("9DA3E540-DF89-4EF5-B9E1-91A973B47F10");
  ASSERT_HAS_VALUE(uuid);
  EXPECT_EQ(bluezUuidText(*uuid), "9da3e540-df89-4ef5-b9e1-91a973b47f10");
}

}  // namespace
}  // namespace vesk::bluetooth::bluez
