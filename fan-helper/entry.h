// The entry of vesk-fan-helper: command line, root check, lock file, SMC, one
// transaction, one output line and an exit status.
//
// Everything the entry needs from the operating system beyond POSIX file
// calls on the lock file comes in through HelperSystem, so tests and the
// simulated machine drive every path in-process. The shipped binary passes
// builtin_system() and reads no environment variable, file or setting beyond
// its lock file and, on Linux, the fan drivers' files under /sys.
//
// Resource order is fixed: the lock is taken before the SMC is opened and is
// released only after the SMC connection is closed. The output line is
// written after both, so a host that leaves it unread never holds the lock.
#ifndef VESK_FAN_HELPER_ENTRY_H_
#define VESK_FAN_HELPER_ENTRY_H_

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "privileged/fan/device.h"
#include "privileged/fan/request.h"

namespace vesk::fan {

// Exit statuses of vesk-fan-helper.
inline constexpr int kStatusApplied = 0;
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusCannotStart = 3;
inline constexpr int kStatusFailed = 4;
inline constexpr int kStatusBusy = 75;

struct HelperSystem {
  // Path of the lock file; never written, truncated or deleted.
  std::string lock_path;
  // The process's effective user id (0 is root).
  uid_t effective_user_id = 0;
  // Opens the SMC: an open device that the entry owns until it closes it by
  // destroying it, or the diagnostics text of the failure. Called at most once
  // per run, only after the lock is held. Answering a null device counts as a
  // machine without an AppleSMC service.
  std::function<std::expected<std::unique_ptr<Device>, std::string>()> open_smc;
  // Used when open_smc is unset: the directory where sysfs is mounted, whose
  // Mac SMC fan drivers (privileged/hwmon) stand in for the SMC. Empty as
  // well: a machine without an AppleSMC service.
  std::string sysfs_root;
  // Where the one output line goes, flushed once the run holds nothing.
  std::ostream* out = nullptr;
};

// The shipped values: the built-in lock path, geteuid(), the platform's SMC
// driver (IOKit on macOS, the hwmon drivers under /sys on Linux), and
// standard output written within kLineWriteBound.
HelperSystem builtin_system();

// `arguments` exclude the program name; the first must be exactly
// "privileged-helper". Returns the process exit status.
int main_with(std::span<const std::string> arguments, const HelperSystem& system);

// `arguments` are those after "privileged-helper".
int helper_main(std::span<const std::string> arguments, const HelperSystem& system);

// The strict grammar of the arguments after "privileged-helper":
// "fan" <-1|0|1|2|3> <auto|500-20000>, nothing more or less, no leading zero,
// sign or space. Nothing when they do not match.
std::optional<FanRequest> parse_request(std::span<const std::string> arguments);

// The usage line, without its line break.
inline constexpr std::string_view kUsageLine =
    "usage: privileged-helper fan <-1|0|1|2|3> <auto|500-20000>";

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_ENTRY_H_
