/*
 * Presents a Machine as a Linux sysfs tree for one of five driver faces (applesmc variants and
 * macsmc), answering reads, writes and listings. The constructor lays out the fixed info files,
 * symlinks and directories. Fan attribute files are not stored; fan_file recognises their names
 * under fan_directory_ and key_of maps them to SMC keys. Reads and writes resolve links, apply the
 * machine's faults and lags, and set changed_ when kept state moves. report then calls on_change
 * before the log sink, and the destructor calls on_close.
 */
#include "sim/simulated_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "sim/simulated_driver.h"

namespace vesk::smc::sim {
namespace {

using fan::hwmon::Layout;

// fans() never publishes more than this many fans, whatever FNum holds.
constexpr int kMaxPublishedFans = 10;
// Paths are kept without a leading slash, relative to the tree's root.
constexpr const char* kFanControl = "module/macsmc_hwmon/parameters/fan_control";
constexpr const char* kPlatform = "devices/platform/applesmc.768";
constexpr const char* kAcpiNode = "devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/APP0001:00";
// applesmc's fanN_output and fanN_target take at most 0x3fff.
constexpr long long kApplesmcTargetLimit = 16384;

// Strips one trailing newline; the rest must be a complete decimal. "2000\n" gives 2000, while "",
// "20 00" and "2000\n\n" give nothing.
std::optional<long long> decimal(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only faults that fail a call take part, and refuse-write faults only on writes, whatever their
// command. A key of "*" matches every key. Without times a fault fires forever; at 0 or below it
// is spent; otherwise it counts down and sets counted_down, which is never cleared here.
bool applies(Fault& fault, const std::string& key, Command command, bool& counted_down) {
  bool fails_call = fault.kind == Fault::Kind::kResult || fault.kind == Fault::Kind::kReturn ||
                    fault.kind == Fault::Kind::kReplyLength ||
                    (fault.kind == Fault::Kind::kRefuseWrite && command == Command::kWrite);
  if (!fails_call || (fault.key != "*" && fault.key != key)) return false;
  if (fault.kind != Fault::Kind::kRefuseWrite && fault.command && *fault.command != command) {
    return false;
  }
  if (!fault.times) return true;
  if (*fault.times <= 0) return false;
  --*fault.times;
  counted_down = true;
  return true;
}

// The error a driver gives for a failed call on `key`, or 0.
int fault_error(Machine& machine, const std::string& key, Command command, bool& counted_down) {
  // The first matching fault in declared order decides; later faults are not examined, so they
  // don't count down.
  for (Fault& fault : machine.faults) {
    if (applies(fault, key, command, counted_down)) {
      return fault.kind == Fault::Kind::kRefuseWrite ? EINVAL : EIO;
    }
  }
  return 0;
}

// Carries out an accepted write: sets `sets` in order, then what the
// machine's lag and mode-after-write faults do after a write of `key`.
int apply(Machine& machine, const std::string& key, const std::string& mode_key,
          const std::vector<std::pair<std::string, double>>& sets, bool& changed) {
  // Stops with ENOENT at the first missing key; keys set before it stay set.
  for (const auto& [name, number] : sets) {
    SimKey* stored = machine.find(name);
    if (!stored) return ENOENT;
    changed = true;
    // `before` is what readers currently see. A second write while a lag is running keeps showing
    // the original value rather than the first write's. For example, writing 1 and then 2 under a
    // lag still shows 0.
    const double before = stored->lagging ? stored->lagging->shown : stored->value;
    stored->value = number;
    // Every matching lag fault with reads above 0 restarts the lag; when several match, the last
    // one's count wins.
    for (const Fault& fault : machine.faults) {
      if (fault.kind == Fault::Kind::kLag && (fault.key == "*" || fault.key == name) &&
          fault.reads > 0) {
        stored->lagging = Lagging{before, fault.reads};
      }
    }
  }
  // Mode-after-write faults match the written key but change mode_key, the written fan's mode.
  // They clear any lag so the new mode reads at once, and a spent count skips the fault.
  for (Fault& fault : machine.faults) {
    if (fault.kind != Fault::Kind::kModeAfterWrite || (fault.key != "*" && fault.key != key)) {
      continue;
    }
    SimKey* stored = machine.find(mode_key);
    if (!stored) continue;
    if (fault.times && *fault.times <= 0) continue;
    if (fault.times) --*fault.times;
    changed = true;
    stored->value = fault.mode;
    stored->lagging.reset();
  }
  return 0;
}

}  // namespace

std::optional<Face> face_from_name(const std::string& name) {
  if (name == "applesmc") return Face::kApplesmc;
  if (name == "applesmc-hwmon") return Face::kApplesmcHwmon;
  if (name == "applesmc-t2") return Face::kApplesmcT2;
  if (name == "macsmc") return Face::kMacsmc;
  if (name == "macsmc-acpi") return Face::kMacsmcAcpi;
  return std::nullopt;
}

// Both macsmc faces share one layout; they differ only in where their files live.
Layout layout_of(Face face) {
  switch (face) {
    case Face::kApplesmc:
      return Layout::kApplesmc;
    case Face::kApplesmcHwmon:
      return Layout::kApplesmcHwmon;
    case Face::kApplesmcT2:
      return Layout::kApplesmcT2;
    case Face::kMacsmc:
    case Face::kMacsmcAcpi:
      break;
  }
  return Layout::kMacsmc;
}

std::optional<FanControl> fan_control_from_name(const std::string& name) {
  if (name == "on") return FanControl::kOn;
  if (name == "off-0444") return FanControl::kOffReadOnly;
  if (name == "off-0644") return FanControl::kOffWritable;
  return std::nullopt;
}

// machine may be null; present() is then false and every call fails with ENOENT.
SimulatedFiles::SimulatedFiles(Machine* machine, DriverOptions options, LogSink log,
                               std::function<void()> on_close, LogSink on_change)
    : machine_(machine),
      options_(options),
      layout_(layout_of(options.face)),
      log_(std::move(log)),
      on_close_(std::move(on_close)),
      on_change_(std::move(on_change)) {
  const Face face = options.face;
  // Every face but plain macsmc gets two unrelated hwmon devices at numbers 0 and 1, so the SMC's
  // device is hwmon2.
  if (face != Face::kMacsmc) {
    // An Intel Mac's other sensors, numbered before the SMC's.
    class_device(0, "devices/virtual/thermal/thermal_zone0/hwmon0", "acpitz",
                 "devices/virtual/thermal/thermal_zone0");
    put("devices/virtual/thermal/thermal_zone0/hwmon0/temp1_input", "27800\n");
    class_device(1, "devices/platform/coretemp.0/hwmon/hwmon1", "coretemp",
                 "devices/platform/coretemp.0");
    put("devices/platform/coretemp.0/hwmon/hwmon1/temp1_input", "45000\n");
  }
  if (face == Face::kApplesmc || face == Face::kApplesmcHwmon) {
    const std::string platform(kPlatform);
    // From 7.3 the platform device keeps these, `name` included, but no fan.
    put(platform + "/name", "applesmc\n");
    put(platform + "/uevent", "DRIVER=applesmc\nMODALIAS=platform:applesmc\n");
    put(platform + "/modalias", "platform:applesmc\n");
    put(platform + "/key_count",
        fmt::format("{}\n", machine_ != nullptr ? machine_->keys.size() : 0));
    put(platform + "/power/control", "auto\n");
    const std::string hwmon = platform + "/hwmon/hwmon2";
    // The old applesmc face keeps fan files in the platform directory; the hwmon face keeps them
    // in its hwmon directory.
    if (face == Face::kApplesmc) {
      // The old registration: a class device without a name of its own.
      class_device(2, hwmon, std::nullopt, platform);
      fan_directory_ = platform;
    } else {
      class_device(2, hwmon, "applesmc", platform);
      fan_directory_ = hwmon;
    }
  }
  if (face == Face::kApplesmcT2 || face == Face::kMacsmcAcpi) {
    const std::string node(kAcpiNode);
    link("bus/acpi/devices/APP0001:00", node);
    put(node + "/hid", "APP0001\n");
    put(node + "/path", "\\_SB_.PCI0.LPCB.SMC_\n");
    put(node + "/status", "15\n");
    put(node + "/uevent", "MODALIAS=acpi:APP0001:\n");
    put(node + "/power/control", "auto\n");
    if (face == Face::kApplesmcT2) fan_directory_ = node;
  }
  // macsmc-acpi numbers its hwmon 2 because the two Intel sensors take 0 and 1. fan_control reads
  // Y only when on; both off variants read N.
  if (face == Face::kMacsmc || face == Face::kMacsmcAcpi) {
    const std::string parent = face == Face::kMacsmc
                                   ? "devices/platform/soc/23e400000.smc/macsmc_hwmon"
                                   : "devices/platform/APP0001:00/macsmc_hwmon";
    const int number = face == Face::kMacsmc ? 0 : 2;
    fan_directory_ = fmt::format("{}/hwmon/hwmon{}", parent, number);
    class_device(number, fan_directory_, "macsmc_hwmon", parent);
    put(kFanControl, options.fan_control == FanControl::kOn ? "Y\n" : "N\n");
    put("module/macsmc_hwmon/initstate", "live\n");
  }
  // Fan files live outside files_, so put never registers their directory. This adds
  // fan_directory_ and each ancestor: "a/b/c" adds "a/b/c", "a/b" and "a".
  for (std::string_view path = fan_directory_; !path.empty();) {
    directories_.emplace(path);
    const std::size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
}

SimulatedFiles::~SimulatedFiles() {
  if (on_close_) on_close_();
}

// Registers each proper prefix ending before a slash as a directory, but not the path itself:
// "x/y/z" adds "x" and "x/y".
void SimulatedFiles::put(const std::string& path, std::string content) {
  files_[path] = std::move(content);
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    directories_.insert(path.substr(0, slash));
  }
}

// Uses put only to register the parent directories, then erases the entry so the path exists only
// as a link.
void SimulatedFiles::link(const std::string& path, const std::string& target) {
  links_[path] = target;
  put(path, "");  // its directories
  files_.erase(path);
}

// Makes class/hwmon/hwmonN point at the real directory, which gets device and subsystem links; a
// name file is written only when a name is given.
void SimulatedFiles::class_device(int number, const std::string& real,
                                  std::optional<std::string> name, const std::string& parent) {
  link(fmt::format("class/hwmon/hwmon{}", number), real);
  if (name) put(real + "/name", *name + "\n");
  put(real + "/uevent", "");
  put(real + "/power/control", "auto\n");
  link(real + "/device", parent);
  link(real + "/subsystem", "class/hwmon");
}

// With follow_last false, a path whose final part is still a link fails with ELOOP, so reads and
// writes never go through a link at the end.
std::expected<std::string, int> SimulatedFiles::resolve(const std::string& path,
                                                        bool follow_last) const {
  auto resolved = fan::hwmon::follow_links(links_, path, follow_last);
  if (resolved && !follow_last && links_.contains(*resolved)) return std::unexpected(ELOOP);
  return resolved;
}

bool SimulatedFiles::present() const {
  if (!machine_) return false;
  for (const Fault& fault : machine_->faults) {
    if (fault.kind == Fault::Kind::kUnavailable) return false;
  }
  return true;
}

// Gives 0 when FNum is missing, below 1 or NaN (which fails >= 1); otherwise truncates and caps at
// 10. machine_ must be non-null, which callers ensure by checking present() first.
int SimulatedFiles::fans() const {
  SimKey* count = machine_->find("FNum");
  if (!count || !(count->value >= 1)) return 0;
  return static_cast<int>(std::min<double>(count->value, kMaxPublishedFans));
}

// Accepts "fanN_attr", or "pwmN_enable" only on the applesmc-hwmon layout, where it becomes
// pwm_enable. N must be 1..fans() and F(N-1)Ac must exist. Both prefixes are three characters, so
// the number starts at 3; "fan2_min" gives index 1 and attribute min. applesmc layouts offer
// output and manual, the others target.
std::optional<SimulatedFiles::FanFile> SimulatedFiles::fan_file(const std::string& path) const {
  if (fan_directory_.empty() || !path.starts_with(fan_directory_ + "/")) return std::nullopt;
  std::string_view name = std::string_view(path).substr(fan_directory_.size() + 1);
  std::string_view prefix = name.starts_with("pwm") ? "pwm" : "fan";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::optional<long long> number = decimal(name.substr(3, underscore - 3));
  if (!number || *number < 1 || *number > fans()) return std::nullopt;
  std::string attribute(name.substr(underscore + 1));
  if (prefix == "pwm") {
    if (attribute != "enable" || layout_ != Layout::kApplesmcHwmon) return std::nullopt;
    attribute = "pwm_enable";
  }
  const bool applesmc = layout_ == Layout::kApplesmc || layout_ == Layout::kApplesmcT2;
  const bool known =
      attribute == "input" || attribute == "min" || attribute == "max" || attribute == "label" ||
      attribute == "pwm_enable" ||
      (applesmc ? attribute == "output" || attribute == "manual" : attribute == "target");
  if (!known) return std::nullopt;
  const int index = static_cast<int>(*number) - 1;
  // A fan is published only when its actual speed exists.
  if (!machine_->find(fmt::format("F{}Ac", index))) return std::nullopt;
  return FanFile{.index = index, .attribute = std::move(attribute)};
}

namespace {

// The SMC key behind a fan attribute; empty for the label.
std::string key_of(int index, const std::string& attribute) {
  if (attribute == "input") return fmt::format("F{}Ac", index);
  if (attribute == "min") return fmt::format("F{}Mn", index);
  if (attribute == "max") return fmt::format("F{}Mx", index);
  if (attribute == "output" || attribute == "target") return fmt::format("F{}Tg", index);
  if (attribute == "manual" || attribute == "pwm_enable") return fmt::format("F{}Md", index);
  return {};
}

}  // namespace

// Order matters: a missing key gives ENOENT before any fault, and a failing fault returns before
// fans follow. follow_fans runs before the value is taken, so this read sees the moved speed. A
// lagging key shows its old value and counts down one read. pwm_enable maps mode 1 to 1, mode 0 to
// 2 and anything else to 0. Values are rounded, so 2500.25 reads as "2500\n".
std::expected<std::string, int> SimulatedFiles::answer_read(const std::string& asked) {
  if (!present()) return std::unexpected(ENOENT);
  auto resolved = resolve(asked, /*follow_last=*/false);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  if (auto file = files_.find(path); file != files_.end()) return file->second;
  std::optional<FanFile> file = fan_file(path);
  if (!file) return std::unexpected(directories_.contains(path) ? EISDIR : ENOENT);
  if (file->attribute == "label") return fmt::format("Fan {}\n", file->index + 1);
  const std::string key = key_of(file->index, file->attribute);
  SimKey* stored = machine_->find(key);
  if (!stored) return std::unexpected(ENOENT);
  if (int error = fault_error(*machine_, key, Command::kRead, changed_))
    return std::unexpected(error);
  follow_fans(*machine_);
  double value = stored->value;
  if (stored->lagging) {
    value = stored->lagging->shown;
    if (--stored->lagging->reads <= 0) stored->lagging.reset();
  }
  if (file->attribute == "pwm_enable") value = value == 1 ? 1 : value == 0 ? 2 : 0;
  return fmt::format("{}\n", std::llround(value));
}

// Whether the driver believes it made fan `index` manual. The first call seeds it from F{index}Md
// being 1, or false under stale_flag. It is cached afterwards, so later mode changes by other
// writes don't update it.
bool& SimulatedFiles::flag(int index) {
  auto found = flags_.find(index);
  if (found == flags_.end()) {
    SimKey* mode = machine_->find(fmt::format("F{}Md", index));
    found = flags_.emplace(index, !options_.stale_flag && mode && mode->value == 1).first;
  }
  return found->second;
}

// Fixed info files, input, max and label refuse writes with EACCES before the text is parsed. For
// manual, any non-zero value sets mode 1. pwm_enable accepts only 1 (manual) or 2 (automatic).
// output and target must lie in 0..16383, so "16384" gives EINVAL and "3000\n" on fan1_output sets
// F0Tg to 3000. The fault is looked up on key_of's key, which is the mode key for manual and
// pwm_enable.
int SimulatedFiles::answer_write(const std::string& asked, std::string_view text) {
  if (!present()) return ENOENT;
  auto resolved = resolve(asked, /*follow_last=*/false);
  if (!resolved) return resolved.error();
  const std::string& path = *resolved;
  if (files_.contains(path)) return EACCES;  // the info files are read-only
  std::optional<FanFile> file = fan_file(path);
  if (!file) return directories_.contains(path) ? EISDIR : ENOENT;
  const std::string& attribute = file->attribute;
  if (attribute == "input" || attribute == "max" || attribute == "label") return EACCES;
  const int n = file->index;
  const std::string mode_key = fmt::format("F{}Md", n);
  const bool macsmc_target = layout_ == Layout::kMacsmc && attribute == "target";
  // A fan without a mode key gets a read-only target, as does every fan
  // while fan_control is off on kernels before the patch.
  if (macsmc_target &&
      (!machine_->find(mode_key) || options_.fan_control == FanControl::kOffReadOnly)) {
    return EACCES;
  }
  // off-0644 leaves the file writable but rejects every write to it.
  if (macsmc_target && options_.fan_control == FanControl::kOffWritable) return EOPNOTSUPP;
  std::optional<long long> value = decimal(text);
  if (!value) return EINVAL;
  if (macsmc_target) return answer_macsmc_target(*file, *value);

  // The key a fault must name, and the keys an accepted write sets.
  std::string key = key_of(n, attribute);
  std::vector<std::pair<std::string, double>> sets;
  if (attribute == "manual") {
    sets.emplace_back(mode_key, *value != 0 ? 1 : 0);
  } else if (attribute == "pwm_enable") {
    if (*value != 1 && *value != 2) return EINVAL;
    sets.emplace_back(mode_key, *value == 1 ? 1 : 0);
  } else if ((attribute == "output" || attribute == "target") &&
             (*value < 0 || *value >= kApplesmcTargetLimit)) {
    return EINVAL;
  } else {
    sets.emplace_back(key, static_cast<double>(*value));  // a target, or fanN_min
  }
  if (int error = fault_error(*machine_, key, Command::kWrite, changed_)) return error;
  return apply(*machine_, key, mode_key, sets, changed_);
}

// 0 asks for automatic mode. It sets mode 0 only when flag(n) is true; otherwise it succeeds and
// changes nothing, though a fault on the mode key can still fail it. Other values must lie within
// F{n}Mn..F{n}Mx and then set the target followed by mode 1. Missing limits give EINVAL. The flag
// is updated only after the fault check and apply succeed.
int SimulatedFiles::answer_macsmc_target(const FanFile& file, long long value) {
  const int n = file.index;
  const std::string mode_key = fmt::format("F{}Md", n);
  SimKey* min = machine_->find(fmt::format("F{}Mn", n));
  SimKey* max = machine_->find(fmt::format("F{}Mx", n));
  std::vector<std::pair<std::string, double>> sets;
  const auto rpm = static_cast<double>(value);
  std::string key;
  bool flag_after = true;
  if (value == 0) {
    // The automatic command, carried out only for a fan the driver believes
    // it made manual; otherwise taken and nothing changes.
    key = mode_key;
    if (flag(n)) sets.emplace_back(mode_key, 0);
    flag_after = false;
  } else if (min && max && rpm >= min->value && rpm <= max->value) {
    key = fmt::format("F{}Tg", n);
    sets.emplace_back(key, rpm);
    sets.emplace_back(mode_key, 1);
  } else {
    return EINVAL;
  }
  if (int error = fault_error(*machine_, key, Command::kWrite, changed_)) return error;
  if (int error = apply(*machine_, key, mode_key, sets, changed_)) return error;
  flag(n) = flag_after;
  return 0;
}

// on_change runs only when this call changed kept state, and always before the log line, so a save
// happens before the line appears.
void SimulatedFiles::report(const std::string& line) {
  if (changed_ && on_change_) on_change_(line);
  if (log_) log_(line);
}

// Resets changed_ for this call. The log line drops one trailing newline and shows errno as a
// number.
std::expected<std::string, int> SimulatedFiles::read(const std::string& path) {
  changed_ = false;
  std::expected<std::string, int> content = answer_read(path);
  std::string shown = content ? *content : std::string();
  if (shown.ends_with('\n')) shown.pop_back();
  report(content ? fmt::format("read {} data={}", path, shown)
                 : fmt::format("read {} errno={}", path, content.error()));
  return content;
}

// The written text is logged even when the write fails.
std::expected<void, int> SimulatedFiles::write(const std::string& path, std::string_view text) {
  changed_ = false;
  const int error = answer_write(path, text);
  std::string shown(text);
  if (shown.ends_with('\n')) shown.pop_back();
  report(error == 0 ? fmt::format("write {} data={}", path, shown)
                    : fmt::format("write {} data={} errno={}", path, shown, error));
  if (error != 0) return std::unexpected(error);
  return {};
}

// A path that exists but isn't a directory, whether a fixed file or a fan file, gives ENOTDIR. In
// the fan directory the computed names follow fan_file's rules, so each listed name can be read.
std::expected<std::vector<std::string>, int> SimulatedFiles::list(const std::string& asked) {
  if (!present()) return std::unexpected(ENOENT);
  auto resolved = resolve(asked, /*follow_last=*/true);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  if (!directories_.contains(path)) {
    return std::unexpected(files_.contains(path) || fan_file(path) ? ENOTDIR : ENOENT);
  }
  std::set<std::string> names = fan::hwmon::names_below(path, files_, links_, directories_);
  if (path == fan_directory_) {
    const bool applesmc = layout_ == Layout::kApplesmc || layout_ == Layout::kApplesmcT2;
    for (int n = 1; n <= fans(); ++n) {
      if (!machine_->find(fmt::format("F{}Ac", n - 1))) continue;
      for (const char* attribute : {"input", "min", "max", "label"}) {
        names.insert(fmt::format("fan{}_{}", n, attribute));
      }
      if (applesmc) {
        names.insert(fmt::format("fan{}_output", n));
        names.insert(fmt::format("fan{}_manual", n));
      } else {
        names.insert(fmt::format("fan{}_target", n));
        if (layout_ == Layout::kApplesmcHwmon) names.insert(fmt::format("pwm{}_enable", n));
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Applies the same presence, link and directory checks as list before handing out a view rooted at
// the resolved path.
std::expected<std::unique_ptr<fan::hwmon::Files>, int> SimulatedFiles::directory(
    const std::string& asked) {
  if (!present()) return std::unexpected(ENOENT);
  auto resolved = resolve(asked, /*follow_last=*/true);
  if (!resolved) return std::unexpected(resolved.error());
  if (!directories_.contains(*resolved)) {
    return std::unexpected(files_.contains(*resolved) || fan_file(*resolved) ? ENOTDIR : ENOENT);
  }
  return std::make_unique<fan::hwmon::PathDirectory>(*this, *resolved);
}

}  // namespace vesk::smc::sim
