// The simulated machine as one of the Linux Mac SMC drivers shows it: the
// sysfs tree of the chosen kernel, with the fan files of its layout answered
// from the Machine's keys, so the fan helper's hwmon backend runs against the
// same machine as its SMC code.
//
// Each face is the shape a kernel gives, at its real paths: the class/hwmon
// entries are links into devices/ (with the temperature sensors an Intel Mac
// also has numbered first), the driver's directories hold their other files
// (uevent, power/, key_count, ...), applesmc from 7.3 leaves its platform
// `name` behind without fans, the old applesmc registers a class device
// without a name, and macsmc over ACPI leaves the APP0001:00 node without
// fans. Fan files appear one set per fan that FNum counts (at most 10) and
// whose actual-speed key exists. Values are decimal text; writes follow the
// driver: applesmc's fanN_manual (non-zero is manual) and fanN_output or
// fanN_target (at most 16383), pwmN_enable (1 manual, 2 automatic), and
// macsmc_hwmon's fanN_target (0 automatic, [min, max] manual at that speed;
// its mode stays hidden). Anything else the driver would refuse gives EINVAL,
// a read-only file EACCES.
//
// macsmc_hwmon keeps a flag per fan saying it made the fan manual, and a 0
// returns the fan to automatic only while that flag is set; a speed sets it.
// The flags start as the fans' modes say, or, with stale_flag (the module
// was reloaded since), all clear. With fan_control off, the parameter reads
// N and every target write fails: EACCES (the file is read-only, kernels
// before the October 2026 patch) or EOPNOTSUPP (writable, patched kernels).
// A fan without a mode key has a read-only target either way.
//
// Faults map to the errors the drivers give: refuse-write is EINVAL, result,
// return and reply-length are EIO, missing removes the key's file,
// unavailable removes the whole tree; lag, mode-after-write and follow act as
// on the SMC. A write of 0 to macsmc_hwmon's target (the automatic command)
// takes the faults of the fan's mode key.
//
// Every read and write is reported to the log sink as one line, with the
// file's real path (links resolved):
//   <read|write> <file> data=<text>[ errno=<n>]
// The machine must outlive the files. As with the simulated SMC driver, a
// call that changes what the machine keeps (an accepted write, or a fault
// counting down its firings) calls on_change with its log line before the
// log sink, and destroying the files calls on_close; the caller saves the
// machine in both, while the helper still holds its lock.
#ifndef VESK_FAN_HELPER_SIM_SIMULATED_FILES_H_
#define VESK_FAN_HELPER_SIM_SIMULATED_FILES_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "privileged/hwmon/files.h"
#include "privileged/hwmon/hwmon_device.h"
#include "sim/machine.h"

namespace vesk::smc::sim {

// The --driver faces, by the kernels they come from.
enum class Face {
  kApplesmc,       // "applesmc": Intel Macs up to Linux 7.2
  kApplesmcHwmon,  // "applesmc-hwmon": Intel Macs from Linux 7.3
  kApplesmcT2,     // "applesmc-t2": T2 Macs, the T2 distributions' patches
  kMacsmc,         // "macsmc": Apple Silicon
  kMacsmcAcpi,     // "macsmc-acpi": T2 Macs whose kernel has macsmc over ACPI
};

std::optional<Face> face_from_name(const std::string& name);
fan::hwmon::Layout layout_of(Face face);

// macsmc_hwmon's fan_control parameter, and how a kernel refuses with it off.
enum class FanControl {
  kOn,
  kOffReadOnly,  // "off-0444": the target is read-only, EACCES at the open
  kOffWritable,  // "off-0644": the target is writable, EOPNOTSUPP at the write
};

std::optional<FanControl> fan_control_from_name(const std::string& name);

struct DriverOptions {
  Face face = Face::kApplesmc;
  bool stale_flag = false;                   // macsmc faces only
  FanControl fan_control = FanControl::kOn;  // macsmc faces only
};

class SimulatedFiles final : public fan::hwmon::Files {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  // `machine` null: no driver at all.
  SimulatedFiles(Machine* machine, DriverOptions options, LogSink log,
                 std::function<void()> on_close = {}, LogSink on_change = {});
  ~SimulatedFiles() override;
  SimulatedFiles(const SimulatedFiles&) = delete;
  SimulatedFiles& operator=(const SimulatedFiles&) = delete;

  std::expected<std::string, int> read(const std::string& path) override;
  std::expected<void, int> write(const std::string& path, std::string_view text) override;
  std::expected<std::vector<std::string>, int> list(const std::string& path) override;
  std::expected<std::unique_ptr<fan::hwmon::Files>, int> directory(
      const std::string& path) override;

 private:
  // The fan file `path` in the fans' directory: the fan's index and what
  // the name says after "fanN_" or "pwmN_".
  struct FanFile {
    int index = 0;
    std::string attribute;
  };
  std::optional<FanFile> fan_file(const std::string& path) const;
  bool present() const;
  int fans() const;
  // A file of the face's tree other than the fans'.
  void put(const std::string& path, std::string content);
  void link(const std::string& path, const std::string& target);
  void class_device(int number, const std::string& real, std::optional<std::string> name,
                    const std::string& parent);
  std::expected<std::string, int> resolve(const std::string& path, bool follow_last) const;
  std::expected<std::string, int> answer_read(const std::string& path);
  int answer_write(const std::string& path, std::string_view text);
  int answer_macsmc_target(const FanFile& file, long long value);
  // Whether macsmc_hwmon made fan `index` manual, as it believes.
  bool& flag(int index);
  // Reports one call's line, to on_change first when it changed the machine.
  void report(const std::string& line);

  Machine* machine_;
  DriverOptions options_;
  fan::hwmon::Layout layout_;
  std::string fan_directory_;
  std::map<std::string, std::string> files_;  // every file but the fans'
  std::map<std::string, std::string> links_;
  std::set<std::string> directories_;  // every directory, the fans' included
  std::map<int, bool> flags_;

  LogSink log_;
  std::function<void()> on_close_;
  LogSink on_change_;
  // Whether the call in progress changed what the machine keeps.
  bool changed_ = false;
};

}  // namespace vesk::smc::sim

#endif  // VESK_FAN_HELPER_SIM_SIMULATED_FILES_H_
