#include "entry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>

#include "privileged/fan/system_clock.h"
#include "privileged/fan/transaction.h"
#include "privileged/hwmon/files.h"
#include "privileged/hwmon/hwmon_device.h"

namespace vesk::fan {
namespace {

constexpr std::string_view kHelperCommand = "privileged-helper";
constexpr std::string_view kNotRoot = "fan helper requires root; no writes performed";
constexpr std::string_view kBusy =
    "fan_busy: another fan change is in progress; refresh before trying again";
constexpr std::string_view kNoSmcService = "stage=open key=AppleSMC";

// Writes the run's one line. A stream that fails (a closed or full standard
// output, a host that stopped reading) loses the line but must not end the
// run any other way.
void print_line(std::ostream* out, std::string_view line) {
  if (out == nullptr) return;
  try {
    *out << line << '\n' << std::flush;
  } catch (...) {  // NOLINT(bugprone-empty-catch): the exit status still tells the host
  }
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::int32_t> parse_index(std::string_view text) {
  if (text == "-1") return kAllFans;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '3') return text[0] - '0';
  return std::nullopt;
}

std::optional<FanTarget> parse_target(std::string_view text) {
  if (text == "auto") return Automatic{};
  if (text.size() < 3 || text.size() > 5 || text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
  }
  if (value < kLowestRequestRpm || value > kHighestRequestRpm) return std::nullopt;
  return Rpm{value};
}

// The locked lock file; closing the descriptor releases the lock.
class LockFile {
 public:
  explicit LockFile(int descriptor) : descriptor_(descriptor) {}
  LockFile(LockFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile() { release(); }

  int descriptor() const { return descriptor_; }
  void release() {
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
  }

 private:
  int descriptor_;
};

struct LockRefusal {
  bool busy = false;
  // Why the lock is unavailable; empty when busy.
  std::string reason;
};

std::string system_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Anything but a file only root can have made and only root can reach could
// let another user hold the lock, or redirect it.
bool root_only(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600 && info.st_nlink == 1 &&
         info.st_uid == 0;
}

std::expected<LockFile, LockRefusal> take_lock(const std::string& path) {
  int descriptor = -1;
  // A caller's umask that strips the owner's bits would leave a new lock file
  // that the check below refuses on every later run as well.
  const mode_t caller_mask = ::umask(0);
  do {
    // O_NONBLOCK keeps a FIFO planted at the path from hanging the open; the
    // metadata check below then refuses it.
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (descriptor < 0 && errno == EINTR);
  const int open_error = errno;
  ::umask(caller_mask);
  if (descriptor < 0) return std::unexpected(LockRefusal{.reason = system_error(open_error)});
  // Every refusal below closes the descriptor on return, before its line is
  // printed.
  LockFile lock(descriptor);

  struct stat info{};
  if (::fstat(lock.descriptor(), &info) != 0) {
    return std::unexpected(LockRefusal{.reason = system_error(errno)});
  }
  if (!root_only(info)) {
    return std::unexpected(LockRefusal{.reason = "lock file is not root-only"});
  }
  if (::flock(lock.descriptor(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(LockRefusal{.busy = true, .reason = {}});
    return std::unexpected(LockRefusal{.reason = system_error(error)});
  }
  return lock;
}

// The device the change is made on: the SMC opener's, or else the Linux
// Mac SMC drivers' files under the sysfs root, or else none.
std::expected<std::unique_ptr<Device>, std::string> open_fans(const HelperSystem& system) {
  if (system.open_smc) return system.open_smc();
  if (system.sysfs_root.empty()) return std::unexpected(std::string(kNoSmcService));
  return hwmon::open_device(std::make_unique<hwmon::PosixFiles>(system.sysfs_root),
                            system.sysfs_root);
}

}  // namespace

std::optional<FanRequest> parse_request(std::span<const std::string> arguments) {
  if (arguments.size() != 3 || arguments[0] != "fan") return std::nullopt;
  std::optional<std::int32_t> index = parse_index(arguments[1]);
  std::optional<FanTarget> target = parse_target(arguments[2]);
  if (!index || !target) return std::nullopt;
  return FanRequest{.index = *index, .target = *target};
}

int main_with(std::span<const std::string> arguments, const HelperSystem& system) {
  for (const std::string& argument : arguments) {
    if (!valid_utf8(argument)) {
      print_line(system.out, kUsageLine);
      return kStatusUsage;
    }
  }
  if (arguments.empty() || arguments[0] != kHelperCommand) {
    print_line(system.out, kUsageLine);
    return kStatusUsage;
  }
  return helper_main(arguments.subspan(1), system);
}

int helper_main(std::span<const std::string> arguments, const HelperSystem& system) {
  std::optional<FanRequest> request = parse_request(arguments);
  if (!request) {
    print_line(system.out, kUsageLine);
    return kStatusUsage;
  }
  if (system.effective_user_id != 0) {
    print_line(system.out, kNotRoot);
    return kStatusCannotStart;
  }

  std::expected<LockFile, LockRefusal> lock = take_lock(system.lock_path);
  if (!lock) {
    if (lock.error().busy) {
      print_line(system.out, kBusy);
      return kStatusBusy;
    }
    print_line(system.out,
               fmt::format("fan lock unavailable: {}; no writes performed", lock.error().reason));
    return kStatusCannotStart;
  }

  std::expected<std::unique_ptr<Device>, std::string> smc = open_fans(system);
  if (smc && !*smc) smc = std::unexpected(std::string(kNoSmcService));
  if (!smc) {
    // As after a change: nothing is held while the line is written.
    lock->release();
    print_line(system.out, fmt::format("{}; no writes performed", smc.error()));
    return kStatusCannotStart;
  }

  SystemClock clock;
  Outcome outcome = perform(**smc, clock, *request);
  // The SMC connection closes before the lock is released. The line comes
  // last: a host that does not read it must not keep other changes waiting,
  // and the status below stands whether or not it could be written.
  smc->reset();
  lock->release();
  print_line(system.out, outcome.message);
  return outcome.success ? kStatusApplied : kStatusFailed;
}

}  // namespace vesk::fan
