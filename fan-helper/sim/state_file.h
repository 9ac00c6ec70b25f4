// The machine directory: the machine as a JSON file (DIR/machine.json), read
// and written whole. Writing is atomic (temporary file, fsync, rename), so a
// reader sees either the old or the new machine, never a mix. The temporary
// file has one fixed name (DIR/.machine.json.tmp), so writers must not run at
// once: every writer holds the helper's lock in DIR, except `init`, which
// creates a machine no run can use yet.
//
// Every problem comes back as a message that names the file and the field.
#ifndef VESK_FAN_HELPER_SIM_STATE_FILE_H_
#define VESK_FAN_HELPER_SIM_STATE_FILE_H_

#include <expected>
#include <string>
#include <string_view>

#include "sim/machine.h"

namespace vesk::smc::sim {

inline constexpr std::string_view kMachineFile = "machine.json";
inline constexpr std::string_view kLogFile = "smc.log";
inline constexpr std::string_view kLockFile = "io.vesk.fan.lock";

std::expected<Machine, std::string> parse_machine(std::string_view json);
std::string render_machine(const Machine& machine);

std::expected<Machine, std::string> load_machine(const std::string& dir);
std::expected<void, std::string> save_machine(const std::string& dir, const Machine& machine);

// Removes what writers killed mid-save left in DIR: the temporary file, and
// the randomly named ones of earlier versions (".machine.json.XXXXXX").
// Called under the lock, where no save can be under way.
void remove_save_leftovers(const std::string& dir);

}  // namespace vesk::smc::sim

#endif  // VESK_FAN_HELPER_SIM_STATE_FILE_H_
