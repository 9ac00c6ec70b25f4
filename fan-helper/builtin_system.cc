#include <unistd.h>

#include "entry.h"
#include "line_output.h"
#include "privileged/smc/smc.h"

#ifdef __APPLE__
#include "platform/macos_iokit.h"
#else
#include "platform/linux_iokit.h"
#endif

namespace vesk::fan {
namespace {

#ifdef __APPLE__
constexpr const char* kLockPath = "/private/var/db/io.vesk.fan.lock";
using MachineIoKit = smc::MacIoKit;
#else
// Linux has no /private/var/db; /run is local, root-only and cleared at boot.
constexpr const char* kLockPath = "/run/io.vesk.fan.lock";
// There is no AppleSMC service on Linux: the lookup finds none and the open
// reports it.
using MachineIoKit = smc::LinuxIoKit;
#endif

// The platform's SMC driver.
std::expected<std::unique_ptr<Device>, std::string> open_smc() {
  static MachineIoKit iokit;  // stateless; outlives every Smc of the run
  auto opened = smc::Smc::open(iokit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<Device>(std::move(*opened));
}

}  // namespace

HelperSystem builtin_system() {
  return HelperSystem{.lock_path = kLockPath,
                      .effective_user_id = ::geteuid(),
                      .open_smc = open_smc,
                      .out = &bounded_standard_output()};
}

}  // namespace vesk::fan
