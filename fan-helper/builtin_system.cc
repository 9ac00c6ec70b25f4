#include <unistd.h>

#include <iostream>

#include "entry.h"

namespace vesk::fan {
namespace {

#ifdef __APPLE__
constexpr const char* kLockPath = "/private/var/db/io.vesk.fan.lock";
#else
// Linux has no /private/var/db; /run is local, root-only and cleared at boot.
constexpr const char* kLockPath = "/run/io.vesk.fan.lock";
#endif

// The platform's SMC driver. There is no AppleSMC service on Linux.
std::expected<std::unique_ptr<Device>, std::string> open_smc() {
  return std::unexpected(std::string("stage=open key=AppleSMC"));
}

}  // namespace

HelperSystem builtin_system() {
  return HelperSystem{.lock_path = kLockPath,
                      .effective_user_id = ::geteuid(),
                      .open_smc = open_smc,
                      .out = &std::cout};
}

}  // namespace vesk::fan
