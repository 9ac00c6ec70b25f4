// vesk-smc-sim: a simulated Mac for developing the fan helper on Linux.
//
//   vesk-smc-sim init DIR [--fans N] [--speed-type fpe2|flt]
//   vesk-smc-sim helper [--driver NAME [--stale-flag] [--fan-control on|off-0444|off-0644]]
//                       DIR ARG...
//   vesk-smc-sim show DIR
//
// `helper` runs the fan helper's own entry with ARG... against the machine in
// DIR, through the same Smc code the shipped helper uses or, with --driver,
// through the same hwmon code the shipped Linux helper uses, over the files
// that Linux driver would show for the machine (simulated_files.h). The machine is
// loaded only once the helper holds its lock, saved after every call that
// changes what it keeps (before that call is logged) and again when the
// helper closes the SMC, all under the lock: concurrent runs see each other's
// changes as they would on a real machine, and a run killed at any point
// leaves the machine as its accepted writes left it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "entry.h"
#include "line_output.h"
#include "privileged/hwmon/hwmon_device.h"
#include "privileged/smc/smc.h"
#include "sim/machine.h"
#include "sim/simulated_driver.h"
#include "sim/simulated_files.h"
#include "sim/state_file.h"
#include "streams/bounded_output.h"

namespace vesk::smc::sim {
namespace {

constexpr const char* kUsage =
    "usage: vesk-smc-sim init DIR [--fans 1-4] [--speed-type fpe2|flt]\n"
    "       vesk-smc-sim helper [--driver applesmc|applesmc-hwmon|applesmc-t2|macsmc|macsmc-acpi\n"
    "                            [--stale-flag] [--fan-control on|off-0444|off-0644]] DIR ARG...\n"
    "       vesk-smc-sim show DIR\n";

constexpr int kStatusSimFailure = 1;
constexpr int kStatusSimUsage = 64;

int fail(const std::string& message) {
  std::cerr << "vesk-smc-sim: " << message << "\n";
  return kStatusSimFailure;
}

std::string path_in(const std::string& dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

int init(const std::string& dir, const std::vector<std::string>& options) {
  int fans = 2;
  std::string speed_type = "fpe2";
  for (std::size_t i = 0; i < options.size(); i += 2) {
    if (i + 1 >= options.size()) {
      std::cerr << kUsage;
      return kStatusSimUsage;
    }
    const std::string& value = options[i + 1];
    if (options[i] == "--fans" && value.size() == 1 && value[0] >= '1' && value[0] <= '4') {
      fans = value[0] - '0';
    } else if (options[i] == "--speed-type" && (value == "fpe2" || value == "flt")) {
      speed_type = value == "flt" ? "flt " : "fpe2";
    } else {
      std::cerr << kUsage;
      return kStatusSimUsage;
    }
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(fmt::format("{}: {}", dir, std::strerror(errno)));
  }
  if (access(path_in(dir, kMachineFile).c_str(), F_OK) == 0) {
    return fail(fmt::format("{} already holds a machine", dir));
  }
  if (auto saved = save_machine(dir, default_machine(fans, speed_type)); !saved) {
    return fail(saved.error());
  }
  // The tool runs as root in a directory the developer names: a planted
  // symbolic link must not make it truncate or append to another file.
  int log = ::open(path_in(dir, kLogFile).c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (log < 0) return fail(fmt::format("{}: {}", path_in(dir, kLogFile), std::strerror(errno)));
  close(log);
  std::cout << fmt::format("simulated machine with {} fan(s) in {}\n", fans, dir);
  return 0;
}

std::string reading(const Machine& machine, int fan, const char* suffix) {
  auto it = machine.keys.find(fmt::format("F{}{}", fan, suffix));
  return it == machine.keys.end() ? "missing" : fmt::format("{}", it->second.value);
}

int show(const std::string& dir) {
  auto machine = load_machine(dir);
  if (!machine) return fail(machine.error());
  auto count = machine->keys.find("FNum");
  // The count is a hand-editable number: bound it before it becomes an int.
  double counted = count == machine->keys.end() ? 0 : count->second.value;
  int fans = counted >= 1 ? static_cast<int>(std::min(counted, 4.0)) : 0;
  std::cout << fmt::format("fans: {}\n", count == machine->keys.end()
                                             ? std::string("missing")
                                             : fmt::format("{}", count->second.value));
  for (int n = 0; n < fans; ++n) {
    std::string mode = reading(*machine, n, "Md");
    const char* meaning = mode == "0"   ? " (automatic)"
                          : mode == "1" ? " (manual)"
                          : mode == "3" ? " (system)"
                                        : "";
    std::cout << fmt::format("fan {}: mode={}{} target={} actual={} min={} max={}\n", n, mode,
                             meaning, reading(*machine, n, "Tg"), reading(*machine, n, "Ac"),
                             reading(*machine, n, "Mn"), reading(*machine, n, "Mx"));
  }
  std::cout << fmt::format("faults: {}\n", machine->faults.size());
  return 0;
}

// The tool's own messages in a helper run, one line each. Like the helper's
// line, they must not wait on a host that does not read: all of them together
// get the one bound the helper's line has, however many there are.
int report(const std::vector<std::string>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const std::string& message : messages) {
    lines.push_back(fmt::format("vesk-smc-sim: {}\n", message));
  }
  (void)streams::writeEachWithin(STDERR_FILENO, lines,
                                 std::chrono::steady_clock::now() + fan::kLineWriteBound);
  return kStatusSimFailure;
}

int helper(const std::string& dir, const std::vector<std::string>& arguments,
           std::optional<DriverOptions> driver_options) {
  // A machine that cannot be read is reported before the helper runs, so
  // its line is never mistaken for the helper's own verdict.
  if (auto machine = load_machine(dir); !machine) return report({machine.error()});

  int log_fd = -1;
  std::optional<Machine> machine;
  std::optional<SimulatedDriver> driver;
  // Every distinct problem of the run, in the order first met: a full disk
  // fails the log on every call and then the save, and each must be told.
  std::vector<std::string> troubles;
  auto trouble = [&](std::string message) {
    if (std::ranges::find(troubles, message) == troubles.end()) {
      troubles.push_back(std::move(message));
    }
  };

  auto log = [&](const std::string& line) {
    if (log_fd < 0) return;
    std::string text = line + "\n";
    if (::write(log_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      trouble(fmt::format("{}: {}", path_in(dir, kLogFile), std::strerror(errno)));
    }
  };
  auto log_size = [&]() -> std::optional<std::uint64_t> {
    struct stat info{};
    if (log_fd < 0 || ::fstat(log_fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
  };
  auto save = [&] {
    if (auto saved = save_machine(dir, *machine); !saved) trouble(saved.error());
  };
  // A change is saved before it is logged, with its line, so the log can be
  // completed if the run dies between the two. A lagging read-back is a
  // moment's delay on a real SMC, long over by the time another run could
  // start, so the machine a killed run leaves shows every write as done; a
  // run that ends normally saves its lags as it left them.
  auto keep = [&](const std::string& line) {
    Machine kept = *machine;
    for (auto& [name, key] : kept.keys) key.lagging.reset();
    if (auto size = log_size()) kept.unlogged = UnloggedLine{*size, line};
    if (auto saved = save_machine(dir, kept); !saved) trouble(saved.error());
  };
  // What a run killed after saving a change but before logging it left out.
  auto complete_log = [&] {
    if (!machine->unlogged) return;
    if (log_size() == machine->unlogged->log_size) log(machine->unlogged->line);
    machine->unlogged.reset();
  };

  fan::HelperSystem system;
  system.lock_path = path_in(dir, kLockFile);
  system.effective_user_id = geteuid();
  system.out = &fan::bounded_standard_output();
  system.open_smc = [&]() -> std::expected<std::unique_ptr<fan::Device>, std::string> {
    remove_save_leftovers(dir);
    auto loaded = load_machine(dir);
    if (loaded) {
      machine = std::move(*loaded);
    } else {
      trouble(loaded.error());
    }
    log_fd = ::open(path_in(dir, kLogFile).c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (log_fd < 0) trouble(fmt::format("{}: {}", path_in(dir, kLogFile), std::strerror(errno)));
    if (machine) complete_log();
    if (driver_options) {
      // The files save the machine when the helper closes the device.
      return fan::hwmon::open_device(
          std::make_unique<SimulatedFiles>(machine ? &*machine : nullptr, *driver_options, log,
                                           save, keep),
          "/sys");
    }
    driver.emplace(machine ? &*machine : nullptr, log, save, keep);
    auto smc = Smc::open(*driver);
    if (!smc) return std::unexpected(smc.error());
    return std::unique_ptr<fan::Device>(std::move(*smc));
  };

  int status = fan::main_with(arguments, system);
  if (log_fd >= 0) close(log_fd);
  if (!troubles.empty()) report(troubles);
  return status;
}

// `helper`'s options, up to DIR: nothing for the SMC, a driver's face, or
// a bad command line. `next` is left at DIR.
std::optional<std::optional<DriverOptions>> helper_options(const std::vector<std::string>& args,
                                                           std::size_t& next) {
  std::optional<DriverOptions> driver;
  bool stale_flag = false;
  std::optional<FanControl> fan_control;
  for (; next < args.size() && args[next].starts_with("--"); ++next) {
    const std::string& option = args[next];
    if (option == "--stale-flag" && !stale_flag) {
      stale_flag = true;
      continue;
    }
    if (next + 1 >= args.size()) return std::nullopt;
    const std::string& value = args[++next];
    if (option == "--driver" && !driver) {
      std::optional<Face> face = face_from_name(value);
      if (!face) return std::nullopt;
      driver = DriverOptions{.face = *face};
    } else if (option == "--fan-control" && !fan_control) {
      fan_control = fan_control_from_name(value);
      if (!fan_control) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // The flag and the parameter are macsmc_hwmon's.
  if (stale_flag || fan_control) {
    if (!driver || fan::hwmon::Layout::kMacsmc != layout_of(driver->face)) return std::nullopt;
    driver->stale_flag = stale_flag;
    driver->fan_control = fan_control.value_or(FanControl::kOn);
  }
  return driver;
}

int run(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "init") return init(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 2 && args[0] == "show") return show(args[1]);
  if (!args.empty() && args[0] == "helper") {
    std::size_t next = 1;
    auto options = helper_options(args, next);
    if (options && next < args.size()) {
      return helper(args[next], {args.begin() + static_cast<std::ptrdiff_t>(next) + 1, args.end()},
                    *options);
    }
  }
  std::cerr << kUsage;
  return kStatusSimUsage;
}

}  // namespace
}  // namespace vesk::smc::sim

int main(int argc, char** argv) {
  // As in the helper itself: a descriptor the caller left closed would be
  // reused by the lock file, which would then receive the output line; and a
  // reader that goes away must not kill the run before the machine is saved.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) {
      return vesk::smc::sim::kStatusSimFailure;
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  return vesk::smc::sim::run(std::vector<std::string>(argv + 1, argv + argc));
}
