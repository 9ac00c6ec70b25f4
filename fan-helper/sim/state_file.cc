#include "sim/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>
#include <vector>

#include "text/json_text.h"

namespace vesk::smc::sim {
namespace {

using Json = nlohmann::ordered_json;

struct KindName {
  Fault::Kind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {Fault::Kind::kResult, "result"},
    {Fault::Kind::kReturn, "return"},
    {Fault::Kind::kReplyLength, "reply-length"},
    {Fault::Kind::kMissing, "missing"},
    {Fault::Kind::kRefuseWrite, "refuse-write"},
    {Fault::Kind::kType, "type"},
    {Fault::Kind::kLag, "lag"},
    {Fault::Kind::kModeAfterWrite, "mode-after-write"},
    {Fault::Kind::kFollow, "follow"},
    {Fault::Kind::kUnavailable, "unavailable"},
};

// A problem in the file, carried up to the one place that adds the path.
struct BadField {
  std::string message;
};

// What the file holds, as a JSON string on one line of printable ASCII, so a
// message quoting it can never span lines or carry control characters.
std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true);
}

// The path of member `name` below `where`: bare when it is a plain word,
// quoted otherwise ("keys.F0Ac", "keys.\"FS! \"").
std::string member(const std::string& where, std::string_view name) {
  const bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return fmt::format("{}.{}", where, plain ? std::string(name) : json_string(name));
}

// The path of member `name` below `where`, or of a member of the whole file
// when `where` is empty ("fault", "keys.F0Ac.lag").
std::string member_at(const std::string& where, std::string_view name) {
  return where.empty() ? member("", name).substr(1) : member(where, name);
}

// Refuses any member of `object` other than `known`, naming where it is: a
// member the file cannot hold would load, be ignored and vanish on the next
// save, and a misspelt one ("fault") would silently stand for its absence.
void only_members(const Json& object, std::initializer_list<std::string_view> known,
                  const std::string& where) {
  for (const auto& [name, value] : object.items()) {
    if (std::ranges::find(known, std::string_view(name)) == known.end()) {
      throw BadField{fmt::format("{}: unknown field", member_at(where, name))};
    }
  }
}

// Numbers may be written in decimal or as "0x..." strings, since result bytes
// and return codes read best in hexadecimal. Exactly those two forms: no
// sign, no space, and a leading zero does not make a number octal.
std::uint64_t whole(const Json& value, const std::string& where, std::uint64_t max) {
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const bool hexadecimal = text.starts_with("0x");
    const std::string_view digits = std::string_view(text).substr(hexadecimal ? 2 : 0);
    const bool well_formed = !digits.empty() && std::ranges::all_of(digits, [hexadecimal](char c) {
      return (c >= '0' && c <= '9') ||
             (hexadecimal && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
    if (!well_formed) {
      throw BadField{fmt::format("{}: {} is not a whole number", where, json_string(text))};
    }
    const std::from_chars_result read =
        std::from_chars(digits.data(), digits.data() + digits.size(), n, hexadecimal ? 16 : 10);
    if (read.ec == std::errc::result_out_of_range) {
      throw BadField{fmt::format("{}: {} is above {}", where, json_string(text), max)};
    }
  } else {
    throw BadField{fmt::format("{}: expected a whole number", where)};
  }
  if (n > max) throw BadField{fmt::format("{}: {} is above {}", where, n, max)};
  return n;
}

double number(const Json& value, const std::string& where) {
  if (!value.is_number()) throw BadField{fmt::format("{}: expected a number", where)};
  return value.get<double>();
}

std::string four_chars(const Json& value, const std::string& where) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 4) {
    throw BadField{fmt::format("{}: expected four characters", where)};
  }
  return value.get<std::string>();
}

// Whether `field` is one of the fields the table of kinds lists for `kind`.
// `command` and `times` may go with any kind (they matter only to some), and
// every saved fault has `times`; `key` too, which is "*" on the kinds that
// apply to every key.
bool belongs_to(Fault::Kind kind, std::string_view field) {
  using enum Fault::Kind;
  if (field == "kind" || field == "command" || field == "times" || field == "key") return true;
  if (field == "result") return kind == kResult || kind == kRefuseWrite;
  if (field == "code") return kind == kReturn || kind == kUnavailable;
  if (field == "length") return kind == kReplyLength;
  if (field == "type" || field == "size") return kind == kType;
  if (field == "reads") return kind == kLag;
  if (field == "mode") return kind == kModeAfterWrite;
  if (field == "rpm_per_read") return kind == kFollow;
  return true;  // not a field at all: refused as unknown
}

// The path of a place in the file, as the messages write it
// ("faults[1].kind", "keys.\"FS! \"").
std::string path_of(const std::vector<text::JsonStep>& steps) {
  std::string path;
  for (const text::JsonStep& step : steps) {
    if (const auto* index = std::get_if<std::size_t>(&step)) {
      path += fmt::format("[{}]", *index);
    } else {
      const std::string& name = std::get<std::string>(step);
      path = path.empty() ? member("", name).substr(1) : member(path, name);
    }
  }
  return path;
}

// `where` is a view, not a const std::string&: a caller naming the place with a
// literal would otherwise build a temporary string, and GCC 14 takes the
// returned reference for one into that temporary (-Wdangling-reference).
const Json& required(const Json& object, const char* field, std::string_view where) {
  if (!object.contains(field)) throw BadField{fmt::format("{}: \"{}\" is missing", where, field)};
  return object.at(field);
}

// Whether a fault of `kind` may name one key; the others apply to every key.
bool applies_to_one_key(Fault::Kind kind) {
  return kind != Fault::Kind::kFollow && kind != Fault::Kind::kUnavailable;
}

// What a refused write of a `refuse-write` fault answers: its result, where 0
// (success, which no refusal answers) stands for the default.
std::uint8_t refusal_result(const Fault& fault) {
  return fault.result != 0 ? fault.result : kNotWritable;
}

Fault parse_fault(const Json& json, const std::string& where) {
  if (!json.is_object()) throw BadField{fmt::format("{}: expected an object", where)};
  Fault fault;
  const Json& kind = required(json, "kind", where);
  bool known = false;
  for (const KindName& k : kKinds) {
    if (kind == k.name) {
      fault.kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    throw BadField{fmt::format("{}: unknown kind {}", where,
                               kind.is_string() ? json_string(kind.get_ref<const std::string&>())
                                                : kind.dump(-1, ' ', /*ensure_ascii=*/true))};
  }

  for (const auto& [field, value] : json.items()) {
    std::string at = member(where, field);
    if (!belongs_to(fault.kind, field)) {
      throw BadField{
          fmt::format("{}: unknown field for kind {}", at, json_string(kind.get<std::string>()))};
    }
    if (field == "kind") {
    } else if (field == "key") {
      if (!value.is_string()) throw BadField{at + ": expected a key or \"*\""};
      fault.key = value.get<std::string>();
      if (fault.key != "*" && fault.key.size() != 4)
        throw BadField{at + ": expected a key or \"*\""};
      if (fault.key != "*" && !applies_to_one_key(fault.kind)) {
        throw BadField{
            fmt::format("{}: only \"*\" for kind {}", at, json_string(kind.get<std::string>()))};
      }
    } else if (field == "command") {
      fault.command =
          value.is_string() ? command_from_word(value.get<std::string>()) : std::nullopt;
      if (!fault.command) throw BadField{at + ": expected \"key-info\", \"read\" or \"write\""};
    } else if (field == "result") {
      fault.result = static_cast<std::uint8_t>(whole(value, at, 0xFF));
      if (fault.kind == Fault::Kind::kRefuseWrite && fault.result == 0) {
        throw BadField{at + ": 0x00 is success, not a refusal"};
      }
    } else if (field == "code") {
      fault.code = static_cast<std::uint32_t>(whole(value, at, 0xFFFFFFFF));
      fault.has_code = true;
    } else if (field == "length") {
      fault.length = static_cast<std::uint32_t>(whole(value, at, 80));
    } else if (field == "type") {
      fault.type = four_chars(value, at);
    } else if (field == "size") {
      fault.size = static_cast<std::uint32_t>(whole(value, at, 0xFFFFFFFF));
    } else if (field == "reads") {
      fault.reads = static_cast<int>(whole(value, at, 1000000));
    } else if (field == "mode") {
      fault.mode = number(value, at);
    } else if (field == "rpm_per_read") {
      fault.rpm_per_read = number(value, at);
    } else if (field == "times") {
      if (value == "always") {
        fault.times.reset();
      } else if (value == "once") {
        fault.times = 1;
      } else {
        fault.times = static_cast<int>(whole(value, at, 1000000));
      }
    } else {
      throw BadField{fmt::format("{}: unknown field", at)};
    }
  }
  switch (fault.kind) {
    case Fault::Kind::kResult:
      required(json, "result", where);
      break;
    case Fault::Kind::kReturn:
      required(json, "code", where);
      break;
    case Fault::Kind::kReplyLength:
      required(json, "length", where);
      break;
    case Fault::Kind::kType:
      required(json, "type", where);
      required(json, "size", where);
      break;
    case Fault::Kind::kLag:
      required(json, "reads", where);
      break;
    case Fault::Kind::kModeAfterWrite:
      required(json, "mode", where);
      break;
    case Fault::Kind::kFollow:
      required(json, "rpm_per_read", where);
      break;
    case Fault::Kind::kRefuseWrite:
      fault.result = refusal_result(fault);
      break;
    default:
      break;
  }
  return fault;
}

Json render_fault(const Fault& fault) {
  Json json;
  for (const KindName& k : kKinds) {
    if (k.kind == fault.kind) json["kind"] = k.name;
  }
  json["key"] = fault.key;
  if (fault.command) json["command"] = command_word(*fault.command);
  switch (fault.kind) {
    case Fault::Kind::kResult:
      json["result"] = fmt::format("0x{:02x}", fault.result);
      break;
    case Fault::Kind::kRefuseWrite:
      json["result"] = fmt::format("0x{:02x}", refusal_result(fault));
      break;
    case Fault::Kind::kReturn:
      json["code"] = fmt::format("0x{:08x}", fault.code);
      break;
    case Fault::Kind::kReplyLength:
      json["length"] = fault.length;
      break;
    case Fault::Kind::kType:
      json["type"] = fault.type;
      json["size"] = fault.size;
      break;
    case Fault::Kind::kLag:
      json["reads"] = fault.reads;
      break;
    case Fault::Kind::kModeAfterWrite:
      json["mode"] = fault.mode;
      break;
    case Fault::Kind::kFollow:
      json["rpm_per_read"] = fault.rpm_per_read;
      break;
    case Fault::Kind::kUnavailable:
      if (fault.has_code) json["code"] = fmt::format("0x{:08x}", fault.code);
      break;
    case Fault::Kind::kMissing:
      break;
  }
  if (fault.times) {
    json["times"] = *fault.times;
  } else {
    json["times"] = "always";
  }
  return json;
}

std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

std::expected<Machine, std::string> parse_machine(std::string_view text) {
  // nlohmann stops reading at a NUL byte, so a machine followed by a NUL and
  // anything at all would load as that machine alone; JSON has no raw NUL.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("not valid JSON"));
  }
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  try {
    if (!json.is_object()) throw BadField{"expected an object"};
    // The parser keeps the last of two values of one name: a file that names
    // a member twice is refused rather than read one way of two.
    if (const auto repeated = text::firstRepeatedMember(text)) {
      throw BadField{fmt::format("{}: given twice", path_of(*repeated))};
    }
    Machine machine;
    only_members(json, {"keys", "faults", "unlogged"}, "");
    const Json& keys = required(json, "keys", "machine");
    if (!keys.is_object()) throw BadField{"keys: expected an object"};
    for (const auto& [name, entry] : keys.items()) {
      std::string where = member("keys", name);
      if (name.size() != 4) throw BadField{where + ": a key has four characters"};
      if (!entry.is_object()) throw BadField{where + ": expected an object"};
      only_members(entry, {"type", "size", "value", "lagging"}, where);
      SimKey key;
      key.type = four_chars(required(entry, "type", where), where + ".type");
      key.size =
          static_cast<std::uint32_t>(whole(required(entry, "size", where), where + ".size", 32));
      key.value = number(required(entry, "value", where), where + ".value");
      if (entry.contains("lagging")) {
        const Json& lagging = entry.at("lagging");
        if (!lagging.is_object()) throw BadField{where + ".lagging: expected an object"};
        only_members(lagging, {"shown", "reads"}, where + ".lagging");
        key.lagging = Lagging{
            number(required(lagging, "shown", where + ".lagging"), where + ".lagging.shown"),
            static_cast<int>(whole(required(lagging, "reads", where + ".lagging"),
                                   where + ".lagging.reads", 1000000))};
      }
      machine.set_key(name, key);
    }
    if (json.contains("faults")) {
      const Json& faults = json.at("faults");
      if (!faults.is_array()) throw BadField{"faults: expected a list"};
      for (std::size_t i = 0; i < faults.size(); ++i) {
        machine.faults.push_back(parse_fault(faults[i], fmt::format("faults[{}]", i)));
      }
    }
    if (json.contains("unlogged")) {
      const Json& unlogged = json.at("unlogged");
      if (!unlogged.is_object()) throw BadField{"unlogged: expected an object"};
      only_members(unlogged, {"log_size", "line"}, "unlogged");
      const Json& line = required(unlogged, "line", "unlogged");
      if (!line.is_string()) throw BadField{"unlogged.line: expected a string"};
      machine.unlogged =
          UnloggedLine{whole(required(unlogged, "log_size", "unlogged"), "unlogged.log_size",
                             std::numeric_limits<std::int64_t>::max()),
                       line.get<std::string>()};
    }
    return machine;
  } catch (const BadField& bad) {
    return std::unexpected(bad.message);
  }
}

std::string render_machine(const Machine& machine) {
  Json keys = Json::object();
  for (const std::string& name : machine.key_order) {
    const SimKey& key = machine.keys.at(name);
    Json entry = {{"type", key.type}, {"size", key.size}, {"value", key.value}};
    if (key.lagging)
      entry["lagging"] = {{"shown", key.lagging->shown}, {"reads", key.lagging->reads}};
    keys[name] = entry;
  }
  Json faults = Json::array();
  for (const Fault& fault : machine.faults) faults.push_back(render_fault(fault));
  Json json = {{"keys", keys}, {"faults", faults}};
  if (machine.unlogged) {
    json["unlogged"] = {{"log_size", machine.unlogged->log_size}, {"line", machine.unlogged->line}};
  }
  return json.dump(2) + "\n";
}

std::expected<Machine, std::string> load_machine(const std::string& dir) {
  std::string path = fmt::format("{}/{}", dir, kMachineFile);
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  std::stringstream text;
  text << in.rdbuf();
  auto machine = parse_machine(text.str());
  if (!machine) return std::unexpected(fmt::format("{}: {}", path, machine.error()));
  return machine;
}

std::expected<void, std::string> save_machine(const std::string& dir, const Machine& machine) {
  std::string path = fmt::format("{}/{}", dir, kMachineFile);
  std::string temp = fmt::format("{}/.{}.tmp", dir, kMachineFile);
  // What a killed writer left (or anything planted there) is replaced, never
  // written through.
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("{}: {}", temp, errno_text(errno)));
  }
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", temp, errno_text(errno)));
  std::string text = render_machine(machine);
  std::string_view rest = text;
  int error = 0;
  while (!rest.empty() && error == 0) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == 0 && fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return std::unexpected(fmt::format("{}: {}", path, errno_text(error)));
  }
  // The rename itself is durable only once the directory is.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return {};
}

void remove_save_leftovers(const std::string& dir) {
  const std::string prefix = fmt::format(".{}.", kMachineFile);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    bool ours = name.starts_with(prefix) &&
                (name.substr(prefix.size()) == "tmp" || name.size() == prefix.size() + 6);
    if (ours) leftovers.emplace_back(name);
  }
  closedir(listing);
  for (const std::string& name : leftovers) unlink(fmt::format("{}/{}", dir, name).c_str());
}

}  // namespace vesk::smc::sim
