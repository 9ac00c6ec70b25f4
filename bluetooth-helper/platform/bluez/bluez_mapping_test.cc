/*
 * Table-driven checks of the pure BlueZ mappings: each row names its case through SCOPED_TRACE, so
 * a failure reports which row broke, and vectors are compared whole and in order. The cases cover
 * characteristic flags built from property and permission bits, ATT results turned into BlueZ
 * error names, UUID text, and the adapter order applied through std::sort.
 */
#include "platform/bluez/bluez_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "test-support/has_value.h"

namespace vesk::bluetooth::bluez {
namespace {

using ::testing::ElementsAreArray;

// Each row pairs property and permission bits with the exact flag list expected, in order: the
// read or write flag first, then its encryption flag.
TEST(BluezMapping, CharacteristicFlagsFollowPropertiesAndEncryption) {
  struct Row {
    const char* name;
    std::uint8_t properties;
    std::uint8_t permissions;
    std::vector<std::string> flags;
  };
  // The last row shows that permissions alone produce no flags: without property bits the list is
  // empty even though the characteristic is readable.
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
    // The UUID plays no part in the flags, so a default one is enough.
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
  // A value outside the results checked above falls back to the generic Failed error.
  EXPECT_EQ(errorNameFor(static_cast<AttResult>(0x80)), "org.bluez.Error.Failed");
}

TEST(BluezMapping, UuidsAreWrittenInLowerCase) {
  // The input is upper case, so the expectation below shows that the text is lowered rather than
  // echoed.
  auto uuid = Uuid::fromString("9DA3E540-DF89-4EF5-B9E1-91A973B47F10");
  ASSERT_HAS_VALUE(uuid);
  EXPECT_EQ(bluezUuidText(*uuid), "9da3e540-df89-4ef5-b9e1-91a973b47f10");
}

TEST(BluezMapping, AdaptersAreOrderedByTheirNumberThenByText) {
  struct Row {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> ordered;
  };
  // The second row needs a comparison that does not parse the digits into an integer, since
  // neither number fits one. In the third, "hci" (no digits) and "hci1x" (digits not at the end)
  // count as unnumbered and sort by text after hci3. In the last, hci02 and hci2 share the number
  // 2, and text order puts '0' before '2'.
  const Row rows[] = {
      {"numbers, not text",
       {"/org/bluez/hci10", "/org/bluez/hci2", "/org/bluez/hci1"},
       {"/org/bluez/hci1", "/org/bluez/hci2", "/org/bluez/hci10"}},
      {"more digits than any integer holds",
       {"/org/bluez/hci100000000000000000000", "/org/bluez/hci99999999999999999999"},
       {"/org/bluez/hci99999999999999999999", "/org/bluez/hci100000000000000000000"}},
      {"paths without a number after the numbered ones, by text",
       {"/org/bluez/usb", "/org/bluez/hci", "/org/bluez/hci3", "/org/bluez/hci1x", "/a/hci"},
       {"/org/bluez/hci3", "/a/hci", "/org/bluez/hci", "/org/bluez/hci1x", "/org/bluez/usb"}},
      {"digits not after hci are not an adapter number",
       {"/org/bluez/dev9", "/org/bluez/hci12"},
       {"/org/bluez/hci12", "/org/bluez/dev9"}},
      {"equal numbers by text",
       {"/org/bluez/hci02", "/other/hci2", "/org/bluez/hci2", "/org/bluez/hci3"},
       {"/org/bluez/hci02", "/org/bluez/hci2", "/other/hci2", "/org/bluez/hci3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows are const, so each one is sorted on a copy.
    std::vector<std::string> paths = row.paths;
    // std::sort needs a strict weak order from the comparator; an inconsistent one would make the
    // result undefined.
    std::sort(paths.begin(), paths.end(), AdapterPathOrder());
    EXPECT_THAT(paths, ElementsAreArray(row.ordered));
  }
}

}  // namespace
}  // namespace vesk::bluetooth::bluez
