// The simulated machine: the SMC keys of a fan-controlled Mac and the faults
// a developer has declared on it, held in memory.
//
// The machine is plain data. SimulatedDriver (simulated_driver.h) answers the
// SMC driver's records from it, and state_file.h reads and writes it as the
// JSON file of a machine directory. Values are kept as numbers and turned into
// bytes of the key's type only when the driver answers, so the file stays
// readable and editable by hand.
#ifndef VESK_FAN_HELPER_SIM_MACHINE_H_
#define VESK_FAN_HELPER_SIM_MACHINE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::smc::sim {

// A write that the reads of its key do not show yet.
struct Lagging {
  double shown = 0;  // what reads give meanwhile
  int reads = 0;     // reads left before the true value shows
  bool operator==(const Lagging&) const = default;
};

struct SimKey {
  std::string type;  // four characters, e.g. "fpe2", "flt ", "ui8 "
  std::uint32_t size = 0;
  double value = 0;
  std::optional<Lagging> lagging;
  bool operator==(const SimKey&) const = default;
};

// The SMC's result byte for a key that may not be written: what a refuse-write
// fault answers unless it gives a result of its own.
inline constexpr std::uint8_t kNotWritable = 0x86;

// Which driver command a fault applies to.
enum class Command : std::uint8_t { kKeyInfo = 9, kRead = 5, kWrite = 6 };

struct Fault {
  enum class Kind {
    kResult,          // answer `result` as the driver's result byte
    kReturn,          // answer `code` as the call's return code, with no reply
    kReplyLength,     // answer with `length` reply bytes instead of 80
    kMissing,         // the key does not exist (result 0x84 on every command)
    kRefuseWrite,     // writes of the key are refused (result `result`; 0 is kNotWritable)
    kType,            // key information reports `type` and `size`; reads follow them
    kLag,             // after each accepted write, `reads` reads still show the old value
    kModeAfterWrite,  // after an accepted write of the key, the fan's mode turns to `mode`
    kFollow,          // on every read command, actual speeds move `rpm_per_read` toward target
    kUnavailable,     // no AppleSMC service; with `code`, opening it returns that code
  };
  Kind kind = Kind::kResult;
  std::string key = "*";             // "*" matches every key
  std::optional<Command> command{};  // nothing matches every command
  std::uint8_t result = 0;
  std::uint32_t code = 0;
  bool has_code = false;  // whether `code` was given (an open may fail with 0)
  std::uint32_t length = 0;
  std::string type{};
  std::uint32_t size = 0;
  int reads = 0;
  double mode = 0;
  double rpm_per_read = 0;
  // Firings left; nothing means always. A spent fault stays in the file at 0.
  std::optional<int> times{};
  bool operator==(const Fault&) const = default;
};

// The log line of the last change the saved machine holds, while the log may
// not hold it yet: a change is saved first and logged after, so a run killed
// in between leaves the line here for the next run to append.
struct UnloggedLine {
  std::uint64_t log_size = 0;  // the log's size just before the line
  std::string line;            // without its line break
  bool operator==(const UnloggedLine&) const = default;
};

struct Machine {
  std::map<std::string, SimKey> keys;
  std::vector<Fault> faults;
  // Key order for the file: the order in which keys were created or loaded.
  std::vector<std::string> key_order;
  std::optional<UnloggedLine> unlogged;

  bool operator==(const Machine&) const = default;

  // Adds or replaces a key, keeping the file order.
  void set_key(const std::string& name, SimKey key);
  // Nothing when the key does not exist or has a missing-key fault.
  SimKey* find(const std::string& name);
};

// What `init` creates: FNum and per fan F{n}Ac, Mn, Mx, Tg of `speed_type`
// ("fpe2" or "flt ") and F{n}Md of type "ui8 ", every fan automatic, no
// faults. `fans` is 1 to 4.
Machine default_machine(int fans, const std::string& speed_type);

// The command's word as the log and the file write it.
const char* command_word(Command command);
std::optional<Command> command_from_word(const std::string& word);

}  // namespace vesk::smc::sim

#endif  // VESK_FAN_HELPER_SIM_MACHINE_H_
