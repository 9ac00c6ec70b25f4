// The simulated machine's file (machine.json), and one fan change run on
// whatever machine it describes.
//
// Input: the last byte chooses the fan change, the bytes before it are the
// file; the whole input also describes a machine built directly (keys, faults
// and the unlogged line), so both halves of the file's code run on every
// input; and each short string of the file is tried as every whole-number
// field.
//
// Invariants, judged by this target's own reading of the file format
// (MachineFileRule below, from the format as documented: no member the
// format lacks anywhere, each fault with only the fields its kind lists, no
// object naming a member twice, no refusal answering success): the
// parser takes a file exactly when the rule does, and then holds exactly the
// keys, order, faults and numbers the rule reads from it, so every number
// string it takes is decimal digits or "0x" and hexadecimal digits, read as
// such. A machine
// built from the input saves as a text that loads back to the same machine
// and saves again to the same text. Once loaded, the machine takes one fan
// change through the real Smc on the simulated driver (on a virtual clock):
// the outcome is one line; the driver sees writes only of the eight writable
// keys, and none at all for a refusal; and the machine as the change left it
// saves and loads back unchanged, as the next run of the tool needs.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "document_rules.h"
#include "fuzz_input.h"
#include "privileged/fan/testing/scripted_clock.h"
#include "privileged/fan/transaction.h"
#include "privileged/smc/smc.h"
#include "sim/simulated_driver.h"
#include "sim/state_file.h"

namespace {

using namespace vesk::smc;
using namespace vesk::smc::sim;
using Json = nlohmann::ordered_json;

// What the file format allows, read independently of state_file.cc: a
// refusal is nothing, an acceptance the machine the file describes.
class MachineFileRule {
 public:
  static std::optional<Machine> judge(const std::string& text) {
    // A file is one JSON document: no NUL byte (after which nlohmann would
    // stop reading), well-formed UTF-8.
    if (text.find('\0') != std::string::npos || !vesk::fuzz::IsUtf8(text)) return std::nullopt;
    const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    // Nor does any object in it name a member twice.
    if (!vesk::fuzz::NamesEachMemberOnce<Json>(text)) return std::nullopt;
    // Nor any member the format does not have, anywhere.
    if (!OnlyMembers(json, {"keys", "faults", "unlogged"})) return std::nullopt;
    Machine machine;
    const auto keys = json.find("keys");
    if (keys == json.end() || !keys->is_object()) return std::nullopt;
    for (const auto& [name, entry] : keys->items()) {
      if (name.size() != 4 || !entry.is_object()) return std::nullopt;
      if (!OnlyMembers(entry, {"type", "size", "value", "lagging"})) return std::nullopt;
      SimKey key;
      auto type = FourBytes(entry, "type");
      auto size = Whole(entry, "size", 32);
      auto value = Number(entry, "value");
      if (!type || !size || !value) return std::nullopt;
      key.type = *type;
      key.size = static_cast<std::uint32_t>(*size);
      key.value = *value;
      if (const auto lagging = entry.find("lagging"); lagging != entry.end()) {
        if (!lagging->is_object() || !OnlyMembers(*lagging, {"shown", "reads"})) {
          return std::nullopt;
        }
        auto shown = Number(*lagging, "shown");
        auto reads = Whole(*lagging, "reads", 1000000);
        if (!shown || !reads) return std::nullopt;
        key.lagging = Lagging{*shown, static_cast<int>(*reads)};
      }
      machine.set_key(name, key);
    }
    if (const auto faults = json.find("faults"); faults != json.end()) {
      if (!faults->is_array()) return std::nullopt;
      for (const Json& entry : *faults) {
        auto fault = JudgeFault(entry);
        if (!fault) return std::nullopt;
        machine.faults.push_back(*fault);
      }
    }
    if (const auto unlogged = json.find("unlogged"); unlogged != json.end()) {
      if (!unlogged->is_object() || !OnlyMembers(*unlogged, {"log_size", "line"})) {
        return std::nullopt;
      }
      auto size = Whole(*unlogged, "log_size", std::numeric_limits<std::int64_t>::max());
      const auto line = unlogged->find("line");
      if (!size || line == unlogged->end() || !line->is_string()) return std::nullopt;
      machine.unlogged = UnloggedLine{*size, line->get<std::string>()};
    }
    return machine;
  }

  // A whole number: a JSON integer that is not negative, or a string of
  // decimal digits or of "0x" and hexadecimal digits; at most `max`.
  static std::optional<std::uint64_t> WholeValue(const Json& value, std::uint64_t max) {
    std::uint64_t n = 0;
    if (value.is_number_unsigned()) {
      n = value.get<std::uint64_t>();
    } else if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      const bool hexadecimal = text.size() > 2 && text[0] == '0' && text[1] == 'x';
      const std::string digits = hexadecimal ? text.substr(2) : text;
      if (digits.empty()) return std::nullopt;
      for (char c : digits) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!decimal && !(hexadecimal && hex)) return std::nullopt;
        const std::uint64_t digit = decimal ? static_cast<std::uint64_t>(c - '0')
                                            : static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
        const std::uint64_t base = hexadecimal ? 16 : 10;
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        n = n * base + digit;
      }
    } else {
      return std::nullopt;
    }
    if (n > max) return std::nullopt;
    return n;
  }

 private:
  static bool OnlyMembers(const Json& object, const std::set<std::string>& known) {
    for (const auto& [name, value] : object.items()) {
      if (!known.contains(name)) return false;
    }
    return true;
  }

  static std::optional<std::uint64_t> Whole(const Json& object, const char* field,
                                            std::uint64_t max) {
    const auto it = object.find(field);
    if (it == object.end()) return std::nullopt;
    return WholeValue(*it, max);
  }

  static std::optional<double> Number(const Json& object, const char* field) {
    const auto it = object.find(field);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  }

  static std::optional<std::string> FourBytes(const Json& object, const char* field) {
    const auto it = object.find(field);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().size() != 4) {
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  static std::optional<Fault> JudgeFault(const Json& json) {
    static constexpr std::pair<const char*, Fault::Kind> kKinds[] = {
        {"result", Fault::Kind::kResult},
        {"return", Fault::Kind::kReturn},
        {"reply-length", Fault::Kind::kReplyLength},
        {"missing", Fault::Kind::kMissing},
        {"refuse-write", Fault::Kind::kRefuseWrite},
        {"type", Fault::Kind::kType},
        {"lag", Fault::Kind::kLag},
        {"mode-after-write", Fault::Kind::kModeAfterWrite},
        {"follow", Fault::Kind::kFollow},
        {"unavailable", Fault::Kind::kUnavailable},
    };
    if (!json.is_object()) return std::nullopt;
    const auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) return std::nullopt;
    Fault fault;
    bool known = false;
    for (const auto& [name, value] : kKinds) {
      if (*kind == name) {
        fault.kind = value;
        known = true;
      }
    }
    if (!known) return std::nullopt;
    // The fields each kind cannot do without.
    const char* needed[2] = {nullptr, nullptr};
    switch (fault.kind) {
      case Fault::Kind::kResult:
        needed[0] = "result";
        break;
      case Fault::Kind::kReturn:
        needed[0] = "code";
        break;
      case Fault::Kind::kReplyLength:
        needed[0] = "length";
        break;
      case Fault::Kind::kType:
        needed[0] = "type";
        needed[1] = "size";
        break;
      case Fault::Kind::kLag:
        needed[0] = "reads";
        break;
      case Fault::Kind::kModeAfterWrite:
        needed[0] = "mode";
        break;
      case Fault::Kind::kFollow:
        needed[0] = "rpm_per_read";
        break;
      default:
        break;
    }
    for (const char* field : needed) {
      if (field != nullptr && !json.contains(field)) return std::nullopt;
    }
    // The fields of each kind, as the table of kinds lists them; `command`
    // and `times` go with any kind.
    const std::set<std::string> own = [&]() -> std::set<std::string> {
      switch (fault.kind) {
        case Fault::Kind::kResult:
          return {"key", "result"};
        case Fault::Kind::kReturn:
          return {"key", "code"};
        case Fault::Kind::kReplyLength:
          return {"key", "length"};
        case Fault::Kind::kMissing:
          return {"key"};
        case Fault::Kind::kRefuseWrite:
          return {"key", "result"};
        case Fault::Kind::kType:
          return {"key", "type", "size"};
        case Fault::Kind::kLag:
          return {"key", "reads"};
        case Fault::Kind::kModeAfterWrite:
          return {"key", "mode"};
        case Fault::Kind::kFollow:
          return {"key", "rpm_per_read"};
        case Fault::Kind::kUnavailable:
          return {"key", "code"};
      }
      return {};
    }();
    for (const auto& [field, value] : json.items()) {
      std::optional<std::uint64_t> whole;
      if (field != "kind" && field != "command" && field != "times" && !own.contains(field)) {
        return std::nullopt;
      }
      if (field == "kind") {
        continue;
      } else if (field == "key") {
        if (!value.is_string()) return std::nullopt;
        fault.key = value.get<std::string>();
        if (fault.key != "*" && fault.key.size() != 4) return std::nullopt;
        // Those two apply to every key.
        const bool every =
            fault.kind == Fault::Kind::kFollow || fault.kind == Fault::Kind::kUnavailable;
        if (every && fault.key != "*") return std::nullopt;
      } else if (field == "command") {
        if (value == "key-info") {
          fault.command = Command::kKeyInfo;
        } else if (value == "read") {
          fault.command = Command::kRead;
        } else if (value == "write") {
          fault.command = Command::kWrite;
        } else {
          return std::nullopt;
        }
      } else if (field == "result") {
        if (!(whole = WholeValue(value, 0xFF))) return std::nullopt;
        fault.result = static_cast<std::uint8_t>(*whole);
        // Success is no refusal.
        if (fault.kind == Fault::Kind::kRefuseWrite && fault.result == 0) return std::nullopt;
      } else if (field == "code") {
        if (!(whole = WholeValue(value, 0xFFFFFFFF))) return std::nullopt;
        fault.code = static_cast<std::uint32_t>(*whole);
        fault.has_code = true;
      } else if (field == "length") {
        if (!(whole = WholeValue(value, 80))) return std::nullopt;
        fault.length = static_cast<std::uint32_t>(*whole);
      } else if (field == "type") {
        if (!value.is_string() || value.get_ref<const std::string&>().size() != 4) {
          return std::nullopt;
        }
        fault.type = value.get<std::string>();
      } else if (field == "size") {
        if (!(whole = WholeValue(value, 0xFFFFFFFF))) return std::nullopt;
        fault.size = static_cast<std::uint32_t>(*whole);
      } else if (field == "reads") {
        if (!(whole = WholeValue(value, 1000000))) return std::nullopt;
        fault.reads = static_cast<int>(*whole);
      } else if (field == "mode" || field == "rpm_per_read") {
        if (!value.is_number()) return std::nullopt;
        (field == "mode" ? fault.mode : fault.rpm_per_read) = value.get<double>();
      } else if (field == "times") {
        if (value == "always") {
          fault.times.reset();
        } else if (value == "once") {
          fault.times = 1;
        } else if ((whole = WholeValue(value, 1000000))) {
          fault.times = static_cast<int>(*whole);
        } else {
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
    // A refusal that gives no result answers 0x86, and holds it.
    if (fault.kind == Fault::Kind::kRefuseWrite && !json.contains("result")) fault.result = 0x86;
    return fault;
  }
};

// Numbers compare as the file keeps them: -0.0 is not 0.0.
bool Same(double a, double b) {
  return a == b && std::signbit(a) == std::signbit(b);
}

// Where two machines differ, or nothing when they are the same.
std::optional<std::string> Difference(const Machine& a, const Machine& b) {
  if (a.key_order != b.key_order) return "the key order";
  if (a.keys.size() != b.keys.size()) return "the number of keys";
  for (const auto& [name, key] : a.keys) {
    const auto other = b.keys.find(name);
    if (other == b.keys.end()) return "key " + name + " is missing";
    const SimKey& k = other->second;
    if (key.type != k.type || key.size != k.size || !Same(key.value, k.value)) {
      return "key " + name + ": type, size or value";
    }
    if (key.lagging.has_value() != k.lagging.has_value() ||
        (key.lagging &&
         (!Same(key.lagging->shown, k.lagging->shown) || key.lagging->reads != k.lagging->reads))) {
      return "key " + name + ": lagging";
    }
  }
  if (a.faults.size() != b.faults.size()) return "the number of faults";
  for (std::size_t i = 0; i < a.faults.size(); ++i) {
    const Fault& f = a.faults[i];
    const Fault& g = b.faults[i];
    const std::string at = "faults[" + std::to_string(i) + "]: ";
    if (f.kind != g.kind) return at + "kind";
    if (f.key != g.key) return at + "key";
    if (f.command != g.command) return at + "command";
    if (f.result != g.result) return at + "result";
    if (f.code != g.code || f.has_code != g.has_code) return at + "code";
    if (f.length != g.length) return at + "length";
    if (f.type != g.type || f.size != g.size) return at + "type or size";
    if (f.reads != g.reads) return at + "reads";
    if (!Same(f.mode, g.mode)) return at + "mode";
    if (!Same(f.rpm_per_read, g.rpm_per_read)) return at + "rpm_per_read";
    if (f.times != g.times) return at + "times";
  }
  if (a.unlogged.has_value() != b.unlogged.has_value() ||
      (a.unlogged &&
       (a.unlogged->log_size != b.unlogged->log_size || a.unlogged->line != b.unlogged->line))) {
    return "the unlogged line";
  }
  return std::nullopt;
}

// Saves `machine` and loads it back: the same machine, saved as the same text.
void CheckSavesAndLoads(const Machine& machine, const char* when) {
  const std::string text = render_machine(machine);
  auto loaded = parse_machine(text);
  FUZZ_CHECK(loaded.has_value(), std::string(when) + ", the saved machine does not load: " +
                                     loaded.error() + "\n" + text);
  const auto difference = Difference(machine, *loaded);
  FUZZ_CHECK(!difference, std::string(when) + ", the machine loads back with another " +
                              difference.value_or("") + ":\n" + text);
  FUZZ_CHECK(render_machine(*loaded) == text,
             std::string(when) + ", saving is not stable:\n" + text);
}

// Text that a JSON string can hold: the bytes, with those that would break
// UTF-8 replaced.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = static_cast<char>(c & 0x7F);
  }
  return text;
}

// Four bytes of a name: ASCII, or one two-byte character and two ASCII ones.
std::string FourByteName(vesk::fuzz::FuzzInput& input) {
  std::string name = Printable(input.text(4));
  name.resize(4, 'x');
  if (input.flag()) name.replace(0, 2, "\xC3\xA9");  // é
  return name;
}

// Any finite double, negative zero and subnormals included.
double FiniteNumber(vesk::fuzz::FuzzInput& input) {
  const double value = input.any_double();
  return std::isfinite(value) ? value : static_cast<double>(input.u32()) / 4;
}

// A machine as the simulator may hold one, every field reached from the input.
Machine BuiltMachine(vesk::fuzz::FuzzInput& input) {
  static constexpr const char* kTypes[] = {"ui8 ", "ui16", "ui32", "sp78", "fpe2", "flt "};
  Machine machine;
  for (int count = input.byte() % 7; count > 0; --count) {
    const std::string name = FourByteName(input);
    SimKey key;
    key.type = input.flag() ? std::string(kTypes[input.byte() % 6]) : FourByteName(input);
    key.size = input.byte() % 33;
    key.value = FiniteNumber(input);
    if (input.flag())
      key.lagging = Lagging{FiniteNumber(input), static_cast<int>(input.u32() % 1000001)};
    machine.set_key(name, key);
  }
  for (int count = input.byte() % 6; count > 0; --count) {
    Fault fault;
    fault.kind = static_cast<Fault::Kind>(input.byte() % 10);
    const bool keyed =
        fault.kind != Fault::Kind::kFollow && fault.kind != Fault::Kind::kUnavailable;
    if (keyed && input.flag()) fault.key = FourByteName(input);
    if (input.flag()) fault.command = static_cast<Command>(std::array{9, 5, 6}[input.byte() % 3]);
    switch (fault.kind) {
      case Fault::Kind::kResult:
        fault.result = input.byte();
        break;
      case Fault::Kind::kRefuseWrite:  // never 0: the file holds no refusal with success
        fault.result = static_cast<std::uint8_t>(1 + input.byte() % 255);
        break;
      case Fault::Kind::kReturn:
        fault.code = input.u32();
        fault.has_code = true;
        break;
      case Fault::Kind::kUnavailable:
        fault.has_code = input.flag();
        if (fault.has_code) fault.code = input.u32();
        break;
      case Fault::Kind::kReplyLength:
        fault.length = input.byte() % 81;
        break;
      case Fault::Kind::kType:
        fault.type = FourByteName(input);
        fault.size = input.u32();
        break;
      case Fault::Kind::kLag:
        fault.reads = static_cast<int>(input.u32() % 1000001);
        break;
      case Fault::Kind::kModeAfterWrite:
        fault.mode = FiniteNumber(input);
        break;
      case Fault::Kind::kFollow:
        fault.rpm_per_read = FiniteNumber(input);
        break;
      case Fault::Kind::kMissing:
        break;
    }
    if (input.flag()) fault.times = static_cast<int>(input.u32() % 1000001);
    machine.faults.push_back(fault);
  }
  if (input.flag()) {
    machine.unlogged = UnloggedLine{
        input.u64() % (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1),
        Printable(input.short_text())};
  }
  return machine;
}

// Loads `text` and requires the parser and the rule to agree on it: refused
// by both, or loaded by both as the same machine.
std::optional<Machine> CheckLoads(const std::string& text) {
  const std::optional<Machine> expected = MachineFileRule::judge(text);
  auto machine = parse_machine(text);
  if (!machine) {
    FUZZ_CHECK(!expected, "refused a machine file the format allows: " + machine.error() + "\n" +
                              text.substr(0, 400));
    FUZZ_CHECK(!machine.error().empty(), "a refusal without a message");
    return std::nullopt;
  }
  FUZZ_CHECK(expected.has_value(),
             "loaded a machine file the format does not allow:\n" + text.substr(0, 400));
  const auto difference = Difference(*expected, *machine);
  FUZZ_CHECK(!difference, "the loaded machine differs from the file in " + difference.value_or("") +
                              ":\n" + text.substr(0, 400));
  return std::move(*machine);
}

// Every short string of the file, tried as the text of whole-number fields
// in a file of its own: whatever a number text looks like, the parser must
// read it as the format says.
void CheckNumberTexts(const std::string& text) {
  static constexpr const char* kFields[] = {
      R"({"keys": {}, "faults": [{"kind": "result", "result": @}]})",
      R"({"keys": {}, "faults": [{"kind": "return", "code": @}]})",
      R"({"keys": {}, "faults": [{"kind": "reply-length", "length": @}]})",
      R"({"keys": {}, "faults": [{"kind": "type", "type": "ui8 ", "size": @}]})",
      R"({"keys": {}, "faults": [{"kind": "lag", "reads": @}]})",
      R"({"keys": {}, "faults": [{"kind": "missing", "times": @}]})",
      R"({"keys": {"FNum": {"type": "ui8 ", "size": @, "value": 1}}})",
      R"({"keys": {"FNum": {"type": "ui8 ", "size": 1, "value": 1, "lagging": {"shown": 0, "reads": @}}}})",
      R"({"keys": {}, "unlogged": {"log_size": @, "line": ""}})",
  };
  // The texts between double quotes, found without parsing, so that a file
  // the parser refuses still offers its strings.
  std::set<std::string> strings;
  for (std::size_t open = text.find('"'); open != std::string::npos && strings.size() < 64;) {
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    // Texts with a digit: the ones a slip in reading numbers can let through.
    const std::string found = text.substr(open + 1, close - open - 1);
    if (found.size() <= 24 && found.find_first_of("0123456789") != std::string::npos) {
      strings.insert(found);
    }
    open = text.find('"', close + 1);
  }
  // At most eight of them per input, each as written or in a near spelling
  // (the prefix in capitals, a sign, a space, a leading zero, which a reader
  // of numbers may take by mistake), in one field; strings, spellings and
  // fields go in turns that the input's length moves on, so that each string
  // meets every spelling and every field's own limit in time.
  const std::vector<std::string> all(strings.begin(), strings.end());
  const std::size_t turn = text.size();
  for (std::size_t i = 0; i < std::min<std::size_t>(all.size(), 8); ++i) {
    std::string candidate = all[(turn + i) % all.size()];
    switch ((turn / 3 + i) % 7) {
      case 1:
        if (const std::size_t x = candidate.find('x'); x != std::string::npos) candidate[x] = 'X';
        break;
      case 2:
        candidate.insert(0, "+");
        break;
      case 3:
        candidate.insert(0, "-");
        break;
      case 4:
        candidate.insert(0, " ");
        break;
      case 5:
        candidate.push_back(' ');
        break;
      case 6:
        candidate.insert(0, "0");
        break;
    }
    if (!vesk::fuzz::IsUtf8(candidate)) continue;
    std::string file = kFields[(turn / 21 + i) % std::size(kFields)];
    file.replace(file.find('@'), 1, Json(candidate).dump());
    CheckLoads(file);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    vesk::fuzz::FuzzInput input(data, size);
    CheckSavesAndLoads(BuiltMachine(input), "built from the input");
  }

  // The last byte chooses the change; the rest is the file.
  const std::uint8_t choice = size > 0 ? data[size - 1] : 0;
  const std::string text(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);

  CheckNumberTexts(text);
  auto machine = CheckLoads(text);
  if (!machine) return 0;
  CheckSavesAndLoads(*machine, "as loaded");

  std::vector<std::string> log;
  SimulatedDriver driver(&*machine, [&log](const std::string& line) { log.push_back(line); });
  auto smc = Smc::open(driver);
  if (!smc) {
    FUZZ_CHECK(smc.error().starts_with("stage=open key=AppleSMC"), smc.error());
    return 0;
  }
  const std::int32_t index = static_cast<std::int32_t>(choice % 5) - 1;
  const vesk::fan::FanTarget target =
      (choice & 0x80) ? vesk::fan::FanTarget(vesk::fan::Automatic{})
                      : vesk::fan::FanTarget(vesk::fan::Rpm{500u + (choice & 0x78) * 100u});
  vesk::fan::testing::ScriptedClock clock;
  const vesk::fan::Outcome outcome =
      vesk::fan::perform(**smc, clock, vesk::fan::FanRequest{.index = index, .target = target});
  smc->reset();

  FUZZ_CHECK(!outcome.message.empty() && outcome.message.find('\n') == std::string::npos,
             "the outcome is not one line: " + outcome.message);
  bool wrote = false;
  for (const std::string& line : log) {
    if (!line.starts_with("write ")) continue;
    wrote = true;
    const std::string key = line.substr(6, 4);
    const bool writable = key.size() == 4 && key[0] == 'F' && key[1] >= '0' && key[1] <= '3' &&
                          (key.substr(2) == "Md" || key.substr(2) == "Tg");
    FUZZ_CHECK(writable, "a write of a key that is not writable: " + line);
  }
  if (outcome.message.ends_with("; no writes performed")) {
    FUZZ_CHECK(!wrote, "a refusal reached the driver with a write: " + outcome.message);
  }
  CheckSavesAndLoads(*machine, "after a change");
  return 0;
}
