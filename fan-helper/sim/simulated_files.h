// The simulated machine as one of the Linux Mac SMC drivers shows it: the
// hwmon attribute files of the chosen layout, answered from the Machine's
// keys, so the fan helper's hwmon backend runs against the same machine as
// its SMC code.
//
// Files appear at the layout's real path relative to the sysfs root, one set
// per fan that FNum counts (at most 10) and whose actual-speed key exists.
// Values are decimal text; writes follow the driver: applesmc's fanN_manual
// (non-zero is manual) and fanN_output (at most 16383), pwmN_enable (1 manual,
// 2 automatic), and macsmc_hwmon's fanN_target (0 automatic, [min, max]
// manual at that speed; its mode stays hidden). Anything else the driver
// would refuse gives EINVAL. Faults map to the errors the drivers give:
// refuse-write is EINVAL, result, return and reply-length are EIO, missing
// removes the key's file, unavailable removes the whole tree; lag,
// mode-after-write and follow act as on the SMC. A write of 0 to
// macsmc_hwmon's target (the automatic command) takes the faults of the
// fan's mode key.
//
// Every call is reported to the log sink as one line:
//   <read|write> <file> data=<text>[ errno=<n>]
// The machine must outlive the files. As with the simulated SMC driver, a
// call that changes what the machine keeps (an accepted write, or a fault
// counting down its firings) calls on_change with its log line before the
// log sink, and destroying the files calls on_close; the caller saves the
// machine in both, while the helper still holds its lock.
#ifndef VESK_FAN_HELPER_SIM_SIMULATED_FILES_H_
#define VESK_FAN_HELPER_SIM_SIMULATED_FILES_H_

#include <functional>
#include <optional>
#include <string>

#include "privileged/hwmon/files.h"
#include "privileged/hwmon/hwmon_device.h"
#include "sim/machine.h"

namespace vesk::smc::sim {

// The --driver names: applesmc, applesmc-t2, applesmc-hwmon, macsmc.
std::optional<fan::hwmon::Layout> layout_from_name(const std::string& name);

class SimulatedFiles final : public fan::hwmon::Files {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  // `machine` null: no driver at all.
  SimulatedFiles(Machine* machine, fan::hwmon::Layout layout, LogSink log,
                 std::function<void()> on_close = {}, LogSink on_change = {});
  ~SimulatedFiles() override;
  SimulatedFiles(const SimulatedFiles&) = delete;
  SimulatedFiles& operator=(const SimulatedFiles&) = delete;

  std::expected<std::string, int> read(const std::string& path) override;
  std::expected<void, int> write(const std::string& path, std::string_view text) override;
  std::expected<std::vector<std::string>, int> list(const std::string& path) override;

 private:
  // The fan file `name` in the layout's directory: the fan's index and what
  // the name says after "fanN_" or "pwmN_".
  struct FanFile {
    int index = 0;
    std::string attribute;
  };
  std::optional<FanFile> fan_file(const std::string& path) const;
  bool present() const;
  int fans() const;
  std::expected<std::string, int> answer_read(const std::string& path);
  int answer_write(const std::string& path, std::string_view text);

  Machine* machine_;
  fan::hwmon::Layout layout_;
  std::string directory_;
  // Reports one call's line, to on_change first when it changed the machine.
  void report(const std::string& line);

  LogSink log_;
  std::function<void()> on_close_;
  LogSink on_change_;
  // Whether the call in progress changed what the machine keeps.
  bool changed_ = false;
};

}  // namespace vesk::smc::sim

#endif  // VESK_FAN_HELPER_SIM_SIMULATED_FILES_H_
