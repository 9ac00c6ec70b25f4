// The fan logic's Device over the Linux kernel's Mac SMC fan drivers, which
// publish each fan as hwmon attribute files.
//
// Four layouts exist; open_device() looks for them in this order and uses the
// first whose directory holds fan files (fanN_input): a directory named for a
// driver, or with the driver's `name`, but without fans is passed over.
//   kApplesmc       Intel Macs up to Linux 7.2: devices/platform/applesmc.768;
//                   fanN_manual is the mode, fanN_output the target. (From
//                   7.3 that directory keeps its `name` but no fan file.)
//   kApplesmcT2     Macs with a T2 chip, the T2 distributions' applesmc: the
//                   same files in bus/acpi/devices/APP0001:00.
//   kApplesmcHwmon  applesmc from Linux 7.3: a class/hwmon/hwmonN entry named
//                   "applesmc"; pwmN_enable is the mode (1 manual,
//                   2 automatic), fanN_target the target.
//   kMacsmc         Apple Silicon, and T2 Macs whose kernel serves the SMC
//                   over ACPI the same way: a class/hwmon/hwmonN entry named
//                   "macsmc_hwmon"; fanN_target is the target and the only
//                   control (a value in [min, max] makes the fan manual, 0
//                   returns it to automatic); the mode cannot be read.
// Among class entries (links into devices/), the lowest number comes first.
// The directory found is held open for the whole run (Files::directory), and
// every file of the fans is reached by its plain name in it.
//
// Keys map to files of fan N = index + 1: FNum counts the fanN_input files,
// F{n}Ac fanN_input, F{n}Mn fanN_min, F{n}Mx fanN_max, F{n}Tg the target file
// and F{n}Md the mode as above. Only F{n}Md and F{n}Tg are ever written
// (fanN_min, which sets the SMC's own minimum, never is); any other key fails.
//
// Every failure leaves one line of diagnostics naming the stage, the key and,
// where one is involved, the file and the system's error:
//   stage=read key=F0Ac file=fan1_input errno=5 (Input/output error)
//   stage=decode key=F0Ac file=fan1_input bytes=3
//   stage=read key=F0Md file=pwm1_enable value=0 (neither manual nor automatic)
//   stage=write key=F0Tg file=fan1_output errno=22 (Invalid argument)
//   stage=encode key=F0Tg file=fan1_output
//   stage=read key=F0Zz refused / stage=write key=F0Ac refused
//
// macsmc_hwmon: a fan's mode is a guess no reading can check, so the device
// answers for it from what this run has done (see mode_of_unreadable in the
// .cc): once it has commanded the fan, the answer is that command; before,
// the first read (the survey a change starts from) answers automatic and
// later reads answer manual. So a rollback only ever returns such a fan to
// automatic, and an automatic request always writes the automatic command.
// That command is two writes (see return_macsmc_to_automatic): the fan's own
// target kept inside [min, max], then 0, because the driver carries out a 0
// only when its own flag says it made the fan manual, and that flag can be
// stale.
#ifndef VESK_FAN_HELPER_PRIVILEGED_HWMON_HWMON_DEVICE_H_
#define VESK_FAN_HELPER_PRIVILEGED_HWMON_HWMON_DEVICE_H_

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "privileged/fan/device.h"
#include "privileged/hwmon/files.h"

namespace vesk::fan::hwmon {

enum class Layout { kApplesmc, kApplesmcT2, kApplesmcHwmon, kMacsmc };

// A driver's fan files: the directory as found from the sysfs root (a class
// entry stays as named), and that directory held open.
struct Driver {
  Layout layout = Layout::kApplesmc;
  std::string directory;
  std::unique_ptr<Files> files;  // may borrow the tree it was found in
};

// The first layout found in `files`, in the order above; nothing when none
// is. Only reads and lists.
std::optional<Driver> find_driver(Files& files);

// Finds the driver in `files` and returns the device over it, which owns
// `files`. `root` only names the tree in the diagnostics. Without a driver:
// "stage=open key=AppleSMC sysfs=<root> looked-for=<fan files probed>
// hwmon-names=applesmc,macsmc_hwmon"; with macsmc_hwmon loaded without fan
// control: "stage=open key=AppleSMC driver=macsmc_hwmon fan_control=N".
// Nothing is written either way.
std::expected<std::unique_ptr<Device>, std::string> open_device(std::unique_ptr<Files> files,
                                                                std::string_view root);

// The fans of one driver. One per run, used from one thread.
class HwmonDevice final : public Device {
 public:
  // The highest fan index a key may carry: applesmc publishes at most 10 fans.
  static constexpr unsigned kMaxFanIndex = 9;

  // `tree` (may be null) is what `driver.files` borrows from, kept until the
  // driver's files are gone.
  HwmonDevice(std::unique_ptr<Files> tree, Driver driver);

  std::optional<double> number(std::string_view key) override;
  bool write(std::string_view key, double value) override;
  std::optional<std::string> failure() const override { return failure_; }

 private:
  // What this run knows of a fan whose mode the driver does not report.
  enum class Control { kUnknown, kManual, kAutomatic, kSystem };
  struct FanState {
    Control control = Control::kUnknown;
    bool surveyed = false;
  };

  std::optional<double> read_number(std::string_view key, const std::string& file);
  std::optional<double> read_mode(std::string_view key, unsigned index);
  // `error`, when given, receives the system's error of a refused write.
  bool write_text(std::string_view key, const std::string& file, double value,
                  int* error = nullptr);
  bool write_macsmc(std::string_view key, unsigned index, bool mode, double value);
  bool return_macsmc_to_automatic(std::string_view key, unsigned index);
  std::optional<double> mode_of_unreadable(unsigned index);

  std::unique_ptr<Files> tree_;  // outlives driver_.files
  Driver driver_;
  std::array<FanState, kMaxFanIndex + 1> fans_{};
  std::optional<std::string> failure_;
};

}  // namespace vesk::fan::hwmon

#endif  // VESK_FAN_HELPER_PRIVILEGED_HWMON_HWMON_DEVICE_H_
