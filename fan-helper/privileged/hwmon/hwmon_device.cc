#include "privileged/hwmon/hwmon_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "privileged/fan/fan.h"
#include "privileged/fan/request.h"

namespace vesk::fan::hwmon {
namespace {

constexpr std::string_view kPlatformDirectory = "devices/platform/applesmc.768";
constexpr std::string_view kT2Directory = "bus/acpi/devices/APP0001:00";
constexpr std::string_view kHwmonClass = "class/hwmon";
constexpr std::string_view kFanControl = "module/macsmc_hwmon/parameters/fan_control";

// pwmN_enable as the hwmon interface defines it.
constexpr long long kPwmManual = 1;
constexpr long long kPwmAutomatic = 2;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The drivers print whole numbers in decimal followed by a line break.
std::optional<long long> decimal(std::string_view text) {
  text = trimmed(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string system_error(int error) {
  return fmt::format("errno={} ({})", error, std::strerror(error));
}

// The fan index and the two letters after it, for the per-fan keys only.
struct FanKey {
  unsigned index = 0;
  std::string_view what;
};

std::optional<FanKey> fan_key(std::string_view key) {
  if (key.size() != 4 || key[0] != 'F' || key[1] < '0' || key[1] > '9') return std::nullopt;
  std::string_view what = key.substr(2);
  if (what != "Ac" && what != "Mn" && what != "Mx" && what != "Tg" && what != "Md") {
    return std::nullopt;
  }
  return FanKey{.index = static_cast<unsigned>(key[1] - '0'), .what = what};
}

std::string fan_file(unsigned index, std::string_view attribute) {
  return fmt::format("fan{}_{}", index + 1, attribute);
}

bool applesmc_files(Layout layout) {
  return layout == Layout::kApplesmc || layout == Layout::kApplesmcT2;
}

std::string target_file(Layout layout, unsigned index) {
  return fan_file(index, applesmc_files(layout) ? "output" : "target");
}

// The driver refuses all control of the fan: it runs under the system's.
bool control_refused(int error) {
  return error == EACCES || error == EOPNOTSUPP;
}

// fanN_input for some number N: the files a layout is told by.
bool fan_input(std::string_view name) {
  if (!name.starts_with("fan") || !name.ends_with("_input") || name.size() <= 9) return false;
  std::string_view number = name.substr(3, name.size() - 9);
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entries of class/hwmon that the hwmon core creates: "hwmon" and a
// number. Anything else there is not a fan driver's.
std::optional<unsigned long> hwmon_number(std::string_view name) {
  if (!name.starts_with("hwmon")) return std::nullopt;
  name.remove_prefix(5);
  unsigned long number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

// Directory `path`, held open, if it holds fan files; with its `name` when
// `named` (empty when it has none).
struct Candidate {
  std::unique_ptr<Files> files;
  std::string name;
};

std::optional<Candidate> with_fans(Files& files, const std::string& path, bool named) {
  auto held = files.directory(path);
  if (!held) return std::nullopt;
  auto names = (*held)->list(".");
  if (!names || std::none_of(names->begin(), names->end(),
                             [](const std::string& entry) { return fan_input(entry); })) {
    return std::nullopt;
  }
  Candidate candidate{.files = std::move(*held), .name = {}};
  if (named) {
    if (auto name = candidate.files->read("name")) candidate.name = trimmed(*name);
  }
  return candidate;
}

}  // namespace

// Each candidate is examined through the directory it is held by, so the
// directory the device then works in is the one whose fan files (and name)
// were seen, even should a path come to name another.
std::optional<Driver> find_driver(Files& files) {
  for (auto [layout, path] : {std::pair{Layout::kApplesmc, kPlatformDirectory},
                              // The ACPI node exists whether or not a driver
                              // is bound; macsmc over ACPI leaves it without
                              // fans, which are on a class entry instead.
                              std::pair{Layout::kApplesmcT2, kT2Directory}}) {
    if (auto found = with_fans(files, std::string(path), /*named=*/false)) {
      return Driver{
          .layout = layout, .directory = std::string(path), .files = std::move(found->files)};
    }
  }
  auto entries = files.list(std::string(kHwmonClass));
  if (!entries) return std::nullopt;
  std::vector<std::pair<unsigned long, std::string>> numbered;
  for (const std::string& entry : *entries) {
    if (auto number = hwmon_number(entry)) numbered.emplace_back(*number, entry);
  }
  std::sort(numbered.begin(), numbered.end());
  std::optional<Driver> macsmc;
  for (const auto& [number, entry] : numbered) {
    std::string path = fmt::format("{}/{}", kHwmonClass, entry);
    std::optional<Candidate> found = with_fans(files, path, /*named=*/true);
    if (!found) continue;
    if (found->name == "applesmc") {
      return Driver{
          .layout = Layout::kApplesmcHwmon, .directory = path, .files = std::move(found->files)};
    }
    if (found->name == "macsmc_hwmon" && !macsmc) {
      macsmc =
          Driver{.layout = Layout::kMacsmc, .directory = path, .files = std::move(found->files)};
    }
  }
  return macsmc;
}

std::expected<std::unique_ptr<Device>, std::string> open_device(std::unique_ptr<Files> files,
                                                                std::string_view root) {
  std::optional<Driver> driver = find_driver(*files);
  if (!driver) {
    return std::unexpected(
        fmt::format("stage=open key=AppleSMC sysfs={} looked-for={}/fan*_input,{}/fan*_input,"
                    "{}/hwmon*/fan*_input hwmon-names=applesmc,macsmc_hwmon",
                    root, kPlatformDirectory, kT2Directory, kHwmonClass));
  }
  if (driver->layout == Layout::kMacsmc) {
    // Loaded without fan control, the driver refuses every target write
    // (EACCES at the open of a read-only file, or EOPNOTSUPP at the write on
    // kernels that leave it writable); say so before anything is tried. A
    // parameter that cannot be read leaves the verdict to the writes.
    if (auto control = files->read(std::string(kFanControl)); control) {
      std::string_view value = trimmed(*control);
      if (value == "N" || value == "0") {
        return std::unexpected(
            fmt::format("stage=open key=AppleSMC driver=macsmc_hwmon fan_control={}", value));
      }
    }
  }
  return std::make_unique<HwmonDevice>(std::move(files), std::move(*driver));
}

HwmonDevice::HwmonDevice(std::unique_ptr<Files> tree, Driver driver)
    : tree_(std::move(tree)), driver_(std::move(driver)) {}

std::optional<double> HwmonDevice::number(std::string_view key) {
  failure_.reset();
  if (key == "FNum") {
    auto names = driver_.files->list(".");
    if (!names) {
      failure_ = fmt::format("stage=read key=FNum file=fan*_input {}", system_error(names.error()));
      return std::nullopt;
    }
    return static_cast<double>(std::count_if(
        names->begin(), names->end(), [](const std::string& name) { return fan_input(name); }));
  }
  std::optional<FanKey> fan = fan_key(key);
  if (!fan) {
    failure_ = fmt::format("stage=read key={} refused", key);
    return std::nullopt;
  }
  if (fan->what == "Ac") return read_number(key, fan_file(fan->index, "input"));
  if (fan->what == "Mn") return read_number(key, fan_file(fan->index, "min"));
  if (fan->what == "Mx") return read_number(key, fan_file(fan->index, "max"));
  if (fan->what == "Tg") return read_number(key, target_file(driver_.layout, fan->index));
  return read_mode(key, fan->index);
}

std::optional<double> HwmonDevice::read_number(std::string_view key, const std::string& file) {
  auto content = driver_.files->read(file);
  if (!content) {
    failure_ =
        fmt::format("stage=read key={} file={} {}", key, file, system_error(content.error()));
    return std::nullopt;
  }
  std::optional<long long> value = decimal(*content);
  if (!value) {
    failure_ = fmt::format("stage=decode key={} file={} bytes={}", key, file, content->size());
    return std::nullopt;
  }
  return static_cast<double>(*value);
}

std::optional<double> HwmonDevice::read_mode(std::string_view key, unsigned index) {
  switch (driver_.layout) {
    case Layout::kApplesmc:
    case Layout::kApplesmcT2:
      // 0 or 1; anything else goes to the fan logic, which refuses it.
      return read_number(key, fan_file(index, "manual"));
    case Layout::kApplesmcHwmon: {
      const std::string file = fmt::format("pwm{}_enable", index + 1);
      std::optional<double> enable = read_number(key, file);
      if (!enable) return std::nullopt;
      if (*enable == kPwmManual) return 1.0;
      if (*enable == kPwmAutomatic) return 0.0;
      // 0 is full speed: neither state this system changes from or returns
      // to, so it must never be written over.
      failure_ = fmt::format("stage=read key={} file={} value={} (neither manual nor automatic)",
                             key, file, observed(enable));
      return std::nullopt;
    }
    case Layout::kMacsmc:
      return mode_of_unreadable(index);
  }
  return std::nullopt;
}

// The fan logic reads every fan's mode once to survey the fans before a
// change (inventory), then again before and after each command. For a fan
// whose mode nobody can read, and which this run has not commanded yet:
//   - the survey answers automatic (0): the state that the fan logic will
//     put the fan back to if the change fails. Only automatic is safe to
//     restore when the fan cannot be shown to have been manual; a manual
//     answer would also make the fan logic refuse a fan idling at target 0.
//   - every later read answers manual (1): the fan may still be held at a
//     speed an earlier run set, so an automatic request must command it,
//     and a manual request writes its target straight away.
// Once this run has commanded the fan, the answer is that command (3 when
// the driver refuses control of the fan: it stays under the system's).
std::optional<double> HwmonDevice::mode_of_unreadable(unsigned index) {
  FanState& fan = fans_[index];
  switch (fan.control) {
    case Control::kManual:
      return 1.0;
    case Control::kAutomatic:
      return 0.0;
    case Control::kSystem:
      return 3.0;
    case Control::kUnknown:
      break;
  }
  if (!fan.surveyed) {
    fan.surveyed = true;
    return 0.0;
  }
  return 1.0;
}

bool HwmonDevice::write(std::string_view key, double value) {
  failure_.reset();
  std::optional<FanKey> fan = fan_key(key);
  const bool mode = fan && fan->what == "Md";
  if (!fan || (!mode && fan->what != "Tg")) {
    failure_ = fmt::format("stage=write key={} refused", key);
    return false;
  }
  if (driver_.layout == Layout::kMacsmc) return write_macsmc(key, fan->index, mode, value);
  if (!mode) return write_text(key, target_file(driver_.layout, fan->index), value);
  if (value != 0.0 && value != 1.0) {
    failure_ = fmt::format("stage=encode key={}", key);
    return false;
  }
  if (applesmc_files(driver_.layout)) return write_text(key, fan_file(fan->index, "manual"), value);
  return write_text(key, fmt::format("pwm{}_enable", fan->index + 1),
                    static_cast<double>(value == 1.0 ? kPwmManual : kPwmAutomatic));
}

bool HwmonDevice::write_text(std::string_view key, const std::string& file, double value,
                             int* error) {
  if (!std::isfinite(value) || value < 0.0 || value > kMaxRpm || std::trunc(value) != value) {
    failure_ = fmt::format("stage=encode key={} file={}", key, file);
    return false;
  }
  auto written = driver_.files->write(file, fmt::format("{}\n", static_cast<long long>(value)));
  if (!written) {
    failure_ =
        fmt::format("stage=write key={} file={} {}", key, file, system_error(written.error()));
    if (error != nullptr) *error = written.error();
    return false;
  }
  return true;
}

// The driver's one control is the target file: a speed in [min, max] makes
// the fan manual at that speed, 0 returns it to automatic.
bool HwmonDevice::write_macsmc(std::string_view key, unsigned index, bool mode, double value) {
  const std::string file = target_file(Layout::kMacsmc, index);
  // Manual control comes only with a speed, and a target of 0 would be the
  // automatic command in disguise: neither is taken.
  if ((mode && value != 0.0) || (!mode && value == 0.0)) {
    failure_ = fmt::format("stage=write key={} file={} refused", key, file);
    return false;
  }
  if (mode) return return_macsmc_to_automatic(key, index);
  int error = 0;
  if (write_text(key, file, value, &error)) {
    fans_[index].control = Control::kManual;
    return true;
  }
  // A refusal of control itself means the fan is the system's; any other
  // error leaves what this run knew unchanged.
  if (control_refused(error)) fans_[index].control = Control::kSystem;
  return false;
}

// The driver carries out a 0 (writes the fan's mode key back to automatic)
// only when its own flag says it made the fan manual. That flag is lost when
// the module is reloaded and never set when something else made the fan
// manual: a 0 alone is then accepted and changes nothing, and the fan stays
// where it was. A speed in [min, max] sets the flag (and manual mode), so the
// 0 after it always takes. The speed is the fan's own target as the SMC
// shows it now, kept inside [max(500, min), max], so the fan's speed barely
// moves for the moment between the two writes.
//
// Both writes stay inside what the driver takes. A failure of the first
// leaves the fan as it was (or as the system's, when the driver refuses
// control); a failure of the second leaves it manual at that speed, which is
// what the device answers for it afterwards: the rollback commands it again,
// and no line calls it automatic before a command has taken.
bool HwmonDevice::return_macsmc_to_automatic(std::string_view key, unsigned index) {
  const std::string file = target_file(Layout::kMacsmc, index);
  std::optional<double> min = read_number(key, fan_file(index, "min"));
  if (!min) return false;
  std::optional<double> max = read_number(key, fan_file(index, "max"));
  if (!max) return false;
  std::optional<double> target = read_number(key, file);
  if (!target) return false;
  const double low = std::max(*min, static_cast<double>(kLowestRequestRpm));
  if (low > *max) {
    failure_ = fmt::format("stage=encode key={} file={} min={} max={}", key, file, observed(min),
                           observed(max));
    return false;
  }
  int error = 0;
  if (!write_text(key, file, std::clamp(*target, low, *max), &error)) {
    if (control_refused(error)) fans_[index].control = Control::kSystem;
    return false;
  }
  fans_[index].control = Control::kManual;
  if (!write_text(key, file, 0.0)) return false;
  fans_[index].control = Control::kAutomatic;
  return true;
}

}  // namespace vesk::fan::hwmon
