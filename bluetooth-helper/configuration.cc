/*
 * Decodes one line into a Configuration. The result is nullopt unless text::parseDocument yields
 * an object with string name and link members. mode is kept when it is a string, left empty when
 * null or absent, and refused as any other type.
 */
#include "configuration.h"

#include "text/json_text.h"

namespace vesk::bluetooth {

std::optional<Configuration> Configuration::fromJson(std::string_view line) {
  nlohmann::json value = text::parseDocument(line);
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  auto link = value.find("link");
  if (name == value.end() || !name->is_string() || link == value.end() || !link->is_string()) {
    return std::nullopt;
  }
  Configuration configuration{name->get<std::string>(), link->get<std::string>(), std::nullopt};
  if (auto mode = value.find("mode"); mode != value.end()) {
    if (mode->is_string()) {
      configuration.mode = mode->get<std::string>();
    } else if (!mode->is_null()) {
      return std::nullopt;
    }
  }
  return configuration;
}

}  // namespace vesk::bluetooth
