#include <unistd.h>

#include "entry.h"
#include "line_output.h"

#ifdef __APPLE__
#include "platform/macos_iokit.h"
#include "privileged/smc/smc.h"
#endif

namespace vesk::fan {
namespace {

#ifdef __APPLE__
constexpr const char* kLockPath = "/private/var/db/io.vesk.fan.lock";

// The platform's SMC driver.
std::expected<std::unique_ptr<Device>, std::string> open_smc() {
  static smc::MacIoKit iokit;  // stateless; outlives every Smc of the run
  auto opened = smc::Smc::open(iokit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<Device>(std::move(*opened));
}
#else
// Linux has no /private/var/db; /run is local, root-only and cleared at boot.
constexpr const char* kLockPath = "/run/io.vesk.fan.lock";
// Linux has no AppleSMC service; on a Mac its SMC drivers publish the fans
// under sysfs, always mounted here.
constexpr const char* kSysfsRoot = "/sys";
#endif

}  // namespace

HelperSystem builtin_system() {
#ifdef __APPLE__
  return HelperSystem{.lock_path = kLockPath,
                      .effective_user_id = ::geteuid(),
                      .open_smc = open_smc,
                      .sysfs_root = {},
                      .out = &bounded_standard_output()};
#else
  return HelperSystem{.lock_path = kLockPath,
                      .effective_user_id = ::geteuid(),
                      .open_smc = {},
                      .sysfs_root = kSysfsRoot,
                      .out = &bounded_standard_output()};
#endif
}

}  // namespace vesk::fan
