#include "platform/bluez/bluez_mapping.h"

#include <cctype>

namespace vesk::bluetooth::bluez {
namespace {

// The digits of a path that ends in "hci" and digits, without leading zeros
// (so that their count orders them before their text does); nothing for any
// other path. Held as text: a number too long for an integer still orders.
std::optional<std::string_view> adapterNumber(std::string_view path) {
  const std::size_t digits = path.find_last_not_of("0123456789");
  if (digits == std::string_view::npos || digits + 1 == path.size()) return std::nullopt;
  if (!path.substr(0, digits + 1).ends_with("hci")) return std::nullopt;
  std::string_view number = path.substr(digits + 1);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  return number;
}

}  // namespace

bool AdapterPathOrder::operator()(std::string_view left, std::string_view right) const {
  const auto leftNumber = adapterNumber(left);
  const auto rightNumber = adapterNumber(right);
  if (leftNumber.has_value() != rightNumber.has_value()) return leftNumber.has_value();
  if (leftNumber && *leftNumber != *rightNumber) {
    if (leftNumber->size() != rightNumber->size()) return leftNumber->size() < rightNumber->size();
    return *leftNumber < *rightNumber;
  }
  return left < right;
}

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
