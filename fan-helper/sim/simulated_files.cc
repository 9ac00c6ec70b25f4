#include "sim/simulated_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "sim/simulated_driver.h"

namespace vesk::smc::sim {
namespace {

using fan::hwmon::Layout;

constexpr int kMaxPublishedFans = 10;
constexpr const char* kFanControl = "module/macsmc_hwmon/parameters/fan_control";
constexpr const char* kHwmonClass = "class/hwmon";
constexpr const char* kHwmonEntry = "hwmon0";

std::string directory_of(Layout layout) {
  switch (layout) {
    case Layout::kApplesmc:
      return "devices/platform/applesmc.768";
    case Layout::kApplesmcT2:
      return "bus/acpi/devices/APP0001:00";
    case Layout::kApplesmcHwmon:
    case Layout::kMacsmc:
      return fmt::format("{}/{}", kHwmonClass, kHwmonEntry);
  }
  return {};
}

std::optional<long long> decimal(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
  for (Fault& fault : machine.faults) {
    if (applies(fault, key, command, counted_down)) {
      return fault.kind == Fault::Kind::kRefuseWrite ? EINVAL : EIO;
    }
  }
  return 0;
}

}  // namespace

std::optional<Layout> layout_from_name(const std::string& name) {
  if (name == "applesmc") return Layout::kApplesmc;
  if (name == "applesmc-t2") return Layout::kApplesmcT2;
  if (name == "applesmc-hwmon") return Layout::kApplesmcHwmon;
  if (name == "macsmc") return Layout::kMacsmc;
  return std::nullopt;
}

SimulatedFiles::SimulatedFiles(Machine* machine, Layout layout, LogSink log,
                               std::function<void()> on_close, LogSink on_change)
    : machine_(machine),
      layout_(layout),
      directory_(directory_of(layout)),
      log_(std::move(log)),
      on_close_(std::move(on_close)),
      on_change_(std::move(on_change)) {}

SimulatedFiles::~SimulatedFiles() {
  if (on_close_) on_close_();
}

bool SimulatedFiles::present() const {
  if (!machine_) return false;
  for (const Fault& fault : machine_->faults) {
    if (fault.kind == Fault::Kind::kUnavailable) return false;
  }
  return true;
}

int SimulatedFiles::fans() const {
  SimKey* count = machine_->find("FNum");
  if (!count || !(count->value >= 1)) return 0;
  return static_cast<int>(std::min<double>(count->value, kMaxPublishedFans));
}

std::optional<SimulatedFiles::FanFile> SimulatedFiles::fan_file(const std::string& path) const {
  if (!path.starts_with(directory_ + "/")) return std::nullopt;
  std::string_view name = std::string_view(path).substr(directory_.size() + 1);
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

std::expected<std::string, int> SimulatedFiles::answer_read(const std::string& path) {
  if (!present()) return std::unexpected(ENOENT);
  if (path == directory_ + "/name" && layout_ != Layout::kApplesmcT2) {
    return layout_ == Layout::kMacsmc ? "macsmc_hwmon\n" : "applesmc\n";
  }
  if (path == kFanControl && layout_ == Layout::kMacsmc) return "Y\n";
  std::optional<FanFile> file = fan_file(path);
  if (!file) return std::unexpected(ENOENT);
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

int SimulatedFiles::answer_write(const std::string& path, std::string_view text) {
  if (!present()) return ENOENT;
  std::optional<FanFile> file = fan_file(path);
  if (!file) return path == directory_ + "/name" ? EACCES : ENOENT;
  const std::string& attribute = file->attribute;
  if (attribute == "input" || attribute == "max" || attribute == "label") return EACCES;
  std::optional<long long> value = decimal(text);
  if (!value) return EINVAL;
  const int n = file->index;
  const std::string mode_key = fmt::format("F{}Md", n);
  const std::string target_key = fmt::format("F{}Tg", n);
  // The key a fault must name, and the keys an accepted write sets.
  std::string key = key_of(n, attribute);
  std::vector<std::pair<std::string, double>> sets;
  if (attribute == "manual") {
    sets.emplace_back(mode_key, *value != 0 ? 1 : 0);
  } else if (attribute == "pwm_enable") {
    if (*value != 1 && *value != 2) return EINVAL;
    sets.emplace_back(mode_key, *value == 1 ? 1 : 0);
  } else if (attribute == "output" && (*value < 0 || *value >= 16384)) {
    return EINVAL;
  } else if (attribute == "target" && layout_ == Layout::kMacsmc) {
    SimKey* min = machine_->find(fmt::format("F{}Mn", n));
    SimKey* max = machine_->find(fmt::format("F{}Mx", n));
    if (*value == 0) {
      key = mode_key;
      sets.emplace_back(mode_key, 0);
    } else if (min && max && *value >= min->value && *value <= max->value) {
      sets.emplace_back(target_key, static_cast<double>(*value));
      sets.emplace_back(mode_key, 1);
    } else {
      return EINVAL;
    }
  } else {
    sets.emplace_back(key, static_cast<double>(*value));  // a target, or fanN_min
  }
  if (int error = fault_error(*machine_, key, Command::kWrite, changed_)) return error;

  for (const auto& [name, number] : sets) {
    SimKey* stored = machine_->find(name);
    if (!stored) return ENOENT;
    changed_ = true;
    const double before = stored->lagging ? stored->lagging->shown : stored->value;
    stored->value = number;
    for (const Fault& fault : machine_->faults) {
      if (fault.kind == Fault::Kind::kLag && (fault.key == "*" || fault.key == name) &&
          fault.reads > 0) {
        stored->lagging = Lagging{before, fault.reads};
      }
    }
  }
  for (Fault& fault : machine_->faults) {
    if (fault.kind != Fault::Kind::kModeAfterWrite || (fault.key != "*" && fault.key != key)) {
      continue;
    }
    SimKey* stored = machine_->find(mode_key);
    if (!stored) continue;
    if (fault.times && *fault.times <= 0) continue;
    if (fault.times) --*fault.times;
    changed_ = true;
    stored->value = fault.mode;
    stored->lagging.reset();
  }
  return 0;
}

void SimulatedFiles::report(const std::string& line) {
  if (changed_ && on_change_) on_change_(line);
  if (log_) log_(line);
}

std::expected<std::string, int> SimulatedFiles::read(const std::string& path) {
  changed_ = false;
  std::expected<std::string, int> content = answer_read(path);
  std::string shown = content ? *content : std::string();
  if (shown.ends_with('\n')) shown.pop_back();
  report(content ? fmt::format("read {} data={}", path, shown)
                 : fmt::format("read {} errno={}", path, content.error()));
  return content;
}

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

std::expected<std::vector<std::string>, int> SimulatedFiles::list(const std::string& path) {
  if (!present()) return std::unexpected(ENOENT);
  if (path == kHwmonClass && (layout_ == Layout::kApplesmcHwmon || layout_ == Layout::kMacsmc)) {
    return std::vector<std::string>{kHwmonEntry};
  }
  if (path != directory_) return std::unexpected(ENOENT);
  std::vector<std::string> names;
  if (layout_ != Layout::kApplesmcT2) names.emplace_back("name");
  const bool applesmc = layout_ == Layout::kApplesmc || layout_ == Layout::kApplesmcT2;
  for (int n = 1; n <= fans(); ++n) {
    if (!machine_->find(fmt::format("F{}Ac", n - 1))) continue;
    for (const char* attribute : {"input", "min", "max", "label"}) {
      names.push_back(fmt::format("fan{}_{}", n, attribute));
    }
    if (applesmc) {
      names.push_back(fmt::format("fan{}_output", n));
      names.push_back(fmt::format("fan{}_manual", n));
    } else {
      names.push_back(fmt::format("fan{}_target", n));
      if (layout_ == Layout::kApplesmcHwmon) names.push_back(fmt::format("pwm{}_enable", n));
    }
  }
  return names;
}

}  // namespace vesk::smc::sim
