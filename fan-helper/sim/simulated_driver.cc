/*
 * Answers simulated IOKit calls from an in-memory Machine. SimulatedDriver checks the connection,
 * selector and record size, then hands each SMC record to answer(). answer() applies the declared
 * faults in a fixed order before it describes, reads or writes the key. The driver then copies
 * back as much of the reply as fits, builds a log line, and calls the change hook when a key or a
 * fault's remaining count changed. Values are encoded into the key type's bytes on reads and
 * decoded from them on writes. service_open must succeed before any call is answered, and
 * service_close runs the close hook.
 */
#include "sim/simulated_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "privileged/smc/smc_params.h"

namespace vesk::smc::sim {
namespace {

constexpr std::uint8_t kResultKeyNotFound = 0x84;
constexpr std::uint8_t kResultSizeMismatch = 0x87;
constexpr std::uint8_t kResultBadCommand = 0x82;

// Gives each known type's byte count; 0 marks an unknown type, which decode_value refuses.
std::size_t natural_size(const std::string& type) {
  if (type == "ui8 ") return 1;
  if (type == "ui16" || type == "sp78" || type == "fpe2") return 2;
  if (type == "ui32" || type == "flt ") return 4;
  return 0;
}

// Writes the most significant byte first: 0x1234 with size 2 becomes {0x12, 0x34}.
std::vector<std::uint8_t> big_endian(std::uint32_t value, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return bytes;
}

// NaN maps to the low bound because clamping NaN does not give an in-range number. Otherwise the
// value is rounded half away from zero, so 12.5 becomes 13 before clamping.
double clamp_round(double value, double lo, double hi) {
  if (std::isnan(value)) return lo;
  return std::clamp(std::round(value), lo, hi);
}

// An empty span logs as "-" so that the field is never blank.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text.empty() ? "-" : text;
}

// Bytes outside printable ASCII become '?', so the key stays readable in the log and comparable
// with fault keys.
std::string printable_key(std::uint32_t code) {
  std::string key;
  for (char c : four_char_code(code)) key += (c >= 0x20 && c < 0x7f) ? c : '?';
  return key;
}

// A fault with no command matches every command. Callers pass nullopt when a fault applies to the
// key regardless of command.
bool matches(const Fault& fault, const std::string& key, std::optional<Command> command) {
  return (fault.key == "*" || fault.key == key) &&
         (!fault.command || !command || *fault.command == *command);
}

// A fault with no count always fires. At 0 it stays in the machine but never fires again;
// otherwise one firing is spent, so times 2 fires twice and then rests at 0.
bool fire(Fault& fault) {
  if (!fault.times) return true;
  if (*fault.times <= 0) return false;
  --*fault.times;
  return true;
}

// Any other command byte yields nothing and is answered as a bad command.
std::optional<Command> to_command(std::uint8_t code) {
  switch (code) {
    case kCommandKeyInfo:
      return Command::kKeyInfo;
    case kCommandReadKey:
      return Command::kRead;
    case kCommandWriteKey:
      return Command::kWrite;
    default:
      return std::nullopt;
  }
}

// What one record does to the machine and what goes back.
struct Answer {
  IoReturn code = kIoReturnSuccess;
  SmcParams reply;
  // The number of reply bytes handed back: a reply-length fault shortens it, and a return-code
  // fault sets it to 0.
  std::size_t length = SmcParams::kSize;
  std::vector<std::uint8_t> data;  // for the log
  bool stored = false;             // a write changed the machine's keys
};

// The bytes a write record carries; its size field may claim more than the
// data field holds.
std::vector<std::uint8_t> written_bytes(const SmcParams& request) {
  // data_size comes from the caller, so it is capped at the data field's capacity; a claimed size
  // of 200 still yields at most the field's bytes.
  const std::span<const std::uint8_t> data =
      request.data().first(std::min<std::size_t>(request.data_size(), SmcParams::kDataCapacity));
  return {data.begin(), data.end()};
}

// Moves each fan's actual speed by at most rpm_per_read toward its target in manual mode (1), or
// toward its minimum otherwise. Only the first follow fault counts, and fans missing any of the
// four keys are skipped. With actual 1800, min 1200 and a step of 250 in automatic mode, actual
// becomes 1550; the absolute value keeps a negative step heading toward the goal.
void follow_targets(Machine& machine) {
  auto fault = std::find_if(machine.faults.begin(), machine.faults.end(),
                            [](const Fault& f) { return f.kind == Fault::Kind::kFollow; });
  if (fault == machine.faults.end()) return;
  for (int n = 0; n < 4; ++n) {
    auto key = [&](const char* suffix) {
      auto it = machine.keys.find(fmt::format("F{}{}", n, suffix));
      return it == machine.keys.end() ? nullptr : &it->second;
    };
    SimKey* actual = key("Ac");
    SimKey* mode = key("Md");
    SimKey* target = key("Tg");
    SimKey* min = key("Mn");
    if (!actual || !mode || !target || !min) continue;
    double goal = mode->value == 1 ? target->value : min->value;
    double step = std::abs(fault->rpm_per_read);
    actual->value = goal > actual->value ? std::min(goal, actual->value + step)
                                         : std::max(goal, actual->value - step);
  }
}

Answer answer(Machine& machine, const SmcParams& request) {
  Answer out;
  std::optional<Command> command = to_command(request.command());
  std::string key = printable_key(request.key());
  // An unknown command is answered before any fault is examined, so no fault fires or counts down.
  if (!command) {
    out.reply.set_result(kResultBadCommand);
    return out;
  }

  for (Fault& fault : machine.faults) {
    // Result and return faults apply to any matching command, refuse-write faults only to writes.
    // The first of these that fires answers the record without touching the key.
    bool call_fault = fault.kind == Fault::Kind::kResult || fault.kind == Fault::Kind::kReturn ||
                      (fault.kind == Fault::Kind::kRefuseWrite && *command == Command::kWrite);
    if (!call_fault || !matches(fault, key, command) || !fire(fault)) continue;
    if (fault.kind == Fault::Kind::kReturn) {
      out.code = static_cast<IoReturn>(fault.code);
      out.length = 0;
    } else {
      out.reply.set_result(fault.kind == Fault::Kind::kRefuseWrite && fault.result == 0
                               ? kNotWritable
                               : fault.result);
    }
    // The refused or failed write's bytes are still logged.
    if (*command == Command::kWrite) out.data = written_bytes(request);
    return out;
  }
  // Only the first firing reply-length fault applies, and it can only shorten the reply.
  for (Fault& fault : machine.faults) {
    if (fault.kind == Fault::Kind::kReplyLength && matches(fault, key, command) && fire(fault)) {
      out.length = std::min<std::size_t>(fault.length, SmcParams::kSize);
      break;
    }
  }

  // This comes after the call faults, so a result fault still overrides the not-found answer for a
  // missing key.
  SimKey* found = machine.find(key);
  if (!found) {
    out.reply.set_result(kResultKeyNotFound);
    return out;
  }
  SimKey& stored = *found;
  std::string type = stored.type;
  std::uint32_t size = stored.size;
  // Does not stop at the first match, so the last matching type fault decides. The stored value is
  // left as it is.
  for (const Fault& fault : machine.faults) {
    if (fault.kind == Fault::Kind::kType && matches(fault, key, std::nullopt)) {
      type = fault.type;
      size = fault.size;
    }
  }

  switch (*command) {
    case Command::kKeyInfo: {
      std::uint32_t type_code = 0;
      // Packs the characters big-endian: "ui8 " gives 0x75693820.
      for (char c : type) type_code = (type_code << 8) | static_cast<unsigned char>(c);
      // Only F?Md and F?Tg keys get the 0xD0 attribute byte; every other key gets 0x80.
      bool writable =
          key.size() == 4 && key[0] == 'F' && (key.ends_with("Md") || key.ends_with("Tg"));
      out.reply.set_key_info({size, type_code, writable ? 0xD0u : 0x80u});
      break;
    }
    case Command::kRead: {
      // Any read, of any key, first advances the fans under a follow fault, so repeated reads
      // converge on the goal.
      follow_targets(machine);
      double value = stored.value;
      // A lagging key shows its old value and spends one read each time. With reads 2, two reads
      // show the old value and the third shows the true one.
      if (stored.lagging) {
        value = stored.lagging->shown;
        if (--stored.lagging->reads <= 0) stored.lagging.reset();
      }
      // Encoded with the type and size after any type fault. It is cut to the data capacity
      // because a size edited in the file may exceed it.
      out.data = encode_value(type, size, value);
      if (out.data.size() > SmcParams::kDataCapacity) out.data.resize(SmcParams::kDataCapacity);
      out.reply.set_data(out.data);
      break;
    }
    case Command::kWrite: {
      out.data = written_bytes(request);
      // The record's size must equal the key's size and the type's natural size. A 4-byte write to
      // a 2-byte fpe2 key answers 0x87 and stores nothing.
      std::optional<double> value =
          request.data_size() == size ? decode_value(type, out.data) : std::nullopt;
      if (!value) {
        out.reply.set_result(kResultSizeMismatch);
        break;
      }
      // A write during a lag takes the value still being shown, so reads keep showing what the
      // caller last saw rather than the hidden value.
      double before = stored.lagging ? stored.lagging->shown : stored.value;
      stored.value = *value;
      out.stored = true;
      // Lag faults are not spent through fire(); each one with reads above 0 applies to every
      // accepted write of its key.
      for (const Fault& fault : machine.faults) {
        if (fault.kind == Fault::Kind::kLag && matches(fault, key, std::nullopt) &&
            fault.reads > 0) {
          stored.lagging = Lagging{before, fault.reads};
        }
      }
      // The fan index is the key's second character, so writing F1Tg changes F1Md. The fault is
      // spent only when that mode key exists, and the mode's lag is dropped so the new mode shows
      // at once.
      for (Fault& fault : machine.faults) {
        if (fault.kind != Fault::Kind::kModeAfterWrite || !matches(fault, key, std::nullopt) ||
            key.size() != 4 || key[0] != 'F') {
          continue;
        }
        auto mode = machine.keys.find(fmt::format("F{}Md", key[1]));
        if (mode == machine.keys.end() || !fire(fault)) continue;
        mode->second.value = fault.mode;
        mode->second.lagging.reset();
      }
      break;
    }
  }
  return out;
}

}  // namespace

// An unknown type produces no bytes. The resize then pads or cuts the result to exactly `size`
// bytes.
std::vector<std::uint8_t> encode_value(const std::string& type, std::uint32_t size, double value) {
  std::vector<std::uint8_t> bytes;
  if (type == "ui8 ") {
    bytes = big_endian(static_cast<std::uint32_t>(clamp_round(value, 0, 255)), 1);
  } else if (type == "ui16") {
    bytes = big_endian(static_cast<std::uint32_t>(clamp_round(value, 0, 65535)), 2);
  } else if (type == "ui32") {
    bytes = big_endian(static_cast<std::uint32_t>(clamp_round(value, 0, 4294967295.0)), 4);
  } else if (type == "sp78") {
    // sp78 is a signed 8.8 fixed-point value: 25.5 becomes 6528, stored as 0x1980.
    auto units = static_cast<std::int16_t>(clamp_round(value * 256, -32768, 32767));
    bytes = big_endian(static_cast<std::uint16_t>(units), 2);
  } else if (type == "fpe2") {
    // fpe2 truncates to quarters and clamps negative values to 0: 1900.3 becomes 7601, stored as
    // 0x1DB1.
    double units = std::isnan(value) ? 0 : std::clamp(std::trunc(value * 4), 0.0, 65535.0);
    bytes = big_endian(static_cast<std::uint32_t>(units), 2);
  } else if (type == "flt ") {
    // Unlike the other types, flt is written least significant byte first, matching decode_value.
    auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    bytes = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
             static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  }
  bytes.resize(size, 0);
  return bytes;
}

std::optional<double> decode_value(const std::string& type, std::span<const std::uint8_t> bytes) {
  // An unknown type, or a byte count different from the type's natural size, decodes to nothing.
  if (natural_size(type) == 0 || natural_size(type) != bytes.size()) return std::nullopt;
  std::uint32_t be = 0;
  for (std::uint8_t byte : bytes) be = (be << 8) | byte;
  // The 16-bit cast restores the sign: 0xFF00 decodes to -1.0.
  if (type == "sp78") return static_cast<std::int16_t>(be) / 256.0;
  if (type == "fpe2") return be / 4.0;
  if (type == "flt ") {
    std::uint32_t le =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return static_cast<double>(std::bit_cast<float>(le));
  }
  return static_cast<double>(be);
}

// Makes follow_targets available outside this file.
void follow_fans(Machine& machine) {
  follow_targets(machine);
}

SimulatedDriver::SimulatedDriver(Machine* machine, LogSink log, std::function<void()> on_close,
                                 LogSink on_change)
    : machine_(machine),
      log_(std::move(log)),
      on_close_(std::move(on_close)),
      on_change_(std::move(on_change)) {}

// Any class name is accepted here; get_matching_service does the filtering.
std::optional<Matching> SimulatedDriver::service_matching(std::string_view class_name) {
  return Matching{std::string(class_name)};
}

// Returns the first unavailable fault; its remaining count is not consulted.
const Fault* SimulatedDriver::unavailable() const {
  for (const Fault& fault : machine_->faults) {
    if (fault.kind == Fault::Kind::kUnavailable) return &fault;
  }
  return nullptr;
}

IoObject SimulatedDriver::get_matching_service(IoObject, Matching matching) {
  // 0 means no service: no machine was loaded, the class is not AppleSMC, or an unavailable fault
  // has no code. With a code, the service is found but opening it fails.
  if (!machine_ || matching.class_name != "AppleSMC") return 0;
  const Fault* fault = unavailable();
  return fault && !fault->has_code ? 0 : kService;
}

OpenedConnection SimulatedDriver::service_open(IoObject service, std::uint32_t type) {
  // Only one connection may be open at a time; a second open fails until service_close.
  if (service != kService || type != 0 || open_) return {kIoReturnBadArgument, 0};
  if (const Fault* fault = unavailable()) return {static_cast<IoReturn>(fault->code), 0};
  open_ = true;
  return {kIoReturnSuccess, kConnection};
}

IoReturn SimulatedDriver::object_release(IoObject object) {
  return object == kService ? kIoReturnSuccess : kIoReturnBadArgument;
}

IoReturn SimulatedDriver::connect_call_struct_method(IoObject connection, std::uint32_t selector,
                                                     std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> output,
                                                     std::size_t& output_size) {
  // Only a call carrying exactly one full SMC record is answered.
  if (!open_ || connection != kConnection || selector != kSmcSelector ||
      input.size() != SmcParams::kSize) {
    output_size = 0;
    return kIoReturnBadArgument;
  }
  SmcParams request{input.first<SmcParams::kSize>()};
  // Remembers each fault's count so that a firing spent by this call counts as a change worth
  // saving.
  std::vector<std::optional<int>> firings_left;
  firings_left.reserve(machine_->faults.size());
  for (const Fault& fault : machine_->faults) firings_left.push_back(fault.times);
  Answer out = answer(*machine_, request);
  bool counted_down = false;
  for (std::size_t i = 0; i < firings_left.size(); ++i) {
    counted_down = counted_down || machine_->faults[i].times != firings_left[i];
  }

  // The reply is limited by the answer's length, the output buffer and the size the caller
  // offered.
  std::size_t length = std::min({out.length, output.size(), output_size});
  std::copy_n(out.reply.bytes().begin(), length, output.begin());
  output_size = length;

  std::optional<Command> command = to_command(request.command());
  std::string word = command ? command_word(*command) : fmt::format("cmd={}", request.command());
  // The result byte as the caller sees it: nothing beyond the reply's end.
  std::uint8_t result = length > SmcParams::kResultOffset ? out.reply.result() : 0;
  std::string line =
      fmt::format("{} {} result=0x{:02x}", word, printable_key(request.key()), result);
  if (!out.data.empty()) line += fmt::format(" data={}", hex(out.data));
  if (out.code != kIoReturnSuccess) {
    line += fmt::format(" iokit=0x{:08x}", static_cast<std::uint32_t>(out.code));
  }
  // The length appears in the line only when the reply was short.
  if (length != SmcParams::kSize) line += fmt::format(" length={}", length);
  // The change hook runs before the log line is written, so a change is kept before it is logged.
  if ((out.stored || counted_down) && on_change_) on_change_(line);
  if (log_) log_(line);
  return out.code;
}

// Clearing open_ allows a later service_open. The close hook runs only when the connection
// actually closes.
IoReturn SimulatedDriver::service_close(IoObject connection) {
  if (!open_ || connection != kConnection) return kIoReturnBadArgument;
  open_ = false;
  if (on_close_) on_close_();
  return kIoReturnSuccess;
}

}  // namespace vesk::smc::sim
