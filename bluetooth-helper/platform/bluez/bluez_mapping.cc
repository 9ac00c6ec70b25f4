#include "platform/bluez/bluez_mapping.h"

#include <cctype>

namespace vesk::bluetooth::bluez {

std::vector<std::string> characteristicFlags(const CharacteristicDescription& characteristic) {
  std::vector<std::string> flags;
  if (characteristic.properties & kPropertyRead) {
    flags.emplace_back("read");
    if (characteristic.permissions & kPermissionReadEncryptionRequired) {
      flags.emplace_back("encrypt-read");
    }
  }
  if (characteristic.properties & kPropertyWrite) {
    flags.emplace_back("write");
    if (characteristic.permissions & kPermissionWriteEncryptionRequired) {
      flags.emplace_back("encrypt-write");
    }
  }
  return flags;
}

std::optional<std::string_view> errorNameFor(AttResult result) {
  switch (result) {
    case AttResult::success:
      return std::nullopt;
    case AttResult::invalidOffset:
      return "org.bluez.Error.InvalidOffset";
    case AttResult::insufficientAuthorization:
      return "org.bluez.Error.NotAuthorized";
    case AttResult::invalidAttributeValueLength:
      return "org.bluez.Error.InvalidValueLength";
  }
  // A code BlueZ has no name for: "Failed" with the code as message keeps it
  // for the vendor range, and otherwise still refuses the request.
  return "org.bluez.Error.Failed";
}

std::string bluezUuidText(const Uuid& uuid) {
  std::string text = uuid.toString();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace vesk::bluetooth::bluez
