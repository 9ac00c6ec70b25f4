#include "text/json_text.h"

#include <set>
#include <utility>

namespace vesk::text {
namespace {

using Json = nlohmann::json;

// Reads the text's events, keeping each open object's names and where in the
// document it is, and stops at the first name an object already has.
class RepeatFinder final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::vector<JsonStep>> repeated;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    open_.push_back(Open{.object = true});
    return true;
  }
  bool key(string_t& name) override {
    Open& object = open_.back();
    if (!object.names.insert(name).second) {
      repeated.emplace();
      for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
        if (open_[i].object) {
          repeated->emplace_back(open_[i].name);
        } else {
          repeated->emplace_back(open_[i].elements - 1);
        }
      }
      repeated->emplace_back(name);
      return false;
    }
    object.name = name;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    open_.push_back(Open{.object = false});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // An object or array whose end has not come yet.
  struct Open {
    bool object = false;
    std::set<std::string> names{};  // an object's names so far
    std::string name{};             // an object's member being read
    std::size_t elements = 0;       // an array's elements so far
  };

  // A value begins: in an array, it is the next element.
  bool value() {
    if (!open_.empty() && !open_.back().object) ++open_.back().elements;
    return true;
  }

  std::vector<Open> open_;
};

}  // namespace

nlohmann::json parseDocument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || firstRepeatedMember(text)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::vector<JsonStep>> firstRepeatedMember(std::string_view text) {
  RepeatFinder finder;
  (void)Json::sax_parse(text, &finder);
  return std::move(finder.repeated);
}

}  // namespace vesk::text
