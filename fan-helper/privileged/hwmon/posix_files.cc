/*
 * Reads, writes and lists attribute files either under a root path or through a held directory
 * descriptor. With a root, `base_` is AT_FDCWD and each path, once `inside_root` accepts it, is
 * joined onto `root_` and opened as an absolute path; with a held descriptor, only names that
 * `plain_name` accepts are opened relative to it. Each public call first maps its path through
 * `reach`, then opens with `open_retrying`. `directory` opens a subdirectory and returns a new
 * PosixFiles that owns that descriptor and closes it on destruction, so later changes to the links
 * that led there do not move it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "privileged/hwmon/files.h"

namespace vesk::fan::hwmon {
namespace {

// With AT_FDCWD as `base` and an absolute path, openat ignores `base`. A signal during the open
// only repeats the call; any other failure leaves errno for the caller to read.
int open_retrying(int base, const std::string& path, int flags) {
  int descriptor = -1;
  do {
    descriptor = ::openat(base, path.c_str(), flags);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Relative, and never climbing out of the root.
bool inside_root(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // Using `<=` yields the empty segment after a trailing slash. For example, "class/../x" splits
  // into "class", "..", "x" and is refused at "..", while "a/" gives "a" and "" and passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// The trailing slash lets `reach` append a relative path directly: root "/sys" with "class/hwmon"
// becomes "/sys/class/hwmon".
PosixFiles::PosixFiles(std::string root) : base_(AT_FDCWD), root_(std::move(root) + "/") {}

PosixFiles::PosixFiles(int held) : base_(held) {}

PosixFiles::~PosixFiles() {
  // A root-based object holds no descriptor; a held one owns `base_`.
  if (base_ != AT_FDCWD) ::close(base_);
}

std::expected<std::string, int> PosixFiles::reach(const std::string& path) const {
  if (base_ == AT_FDCWD) {
    if (!inside_root(path)) return std::unexpected(EINVAL);
    return root_ + path;
  }
  if (!plain_name(path)) return std::unexpected(EINVAL);
  return path;
}

std::expected<std::string, int> PosixFiles::read(const std::string& path) {
  auto reached = reach(path);
  if (!reached) return std::unexpected(reached.error());
  // O_NONBLOCK: something planted that is not an attribute (a FIFO) must not
  // hang a helper that holds the fan lock.
  const int descriptor =
      open_retrying(base_, *reached, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(errno);
  // At most kMaxAttributeBytes are read, so a longer file comes back cut to exactly that size
  // rather than failing.
  std::string content(kMaxAttributeBytes, '\0');
  std::size_t filled = 0;
  int error = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(descriptor, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved before close, which could otherwise overwrite it.
      error = errno;
      break;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(descriptor);
  if (error != 0) return std::unexpected(error);
  content.resize(filled);
  return content;
}

std::expected<void, int> PosixFiles::write(const std::string& path, std::string_view text) {
  auto reached = reach(path);
  if (!reached) return std::unexpected(reached.error());
  // O_TRUNC makes the new text replace the whole value. Without O_CREAT a missing file gives
  // ENOENT instead of being created, and O_NOFOLLOW refuses a link as the final component with
  // ELOOP.
  const int descriptor =
      open_retrying(base_, *reached, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(errno);
  // A sysfs attribute takes its value from one write; a partial one would
  // hand the driver a different number, so it counts as a failure.
  ssize_t written = -1;
  do {
    written = ::write(descriptor, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  const int error =
      written < 0 ? errno : (static_cast<std::size_t>(written) != text.size() ? EIO : 0);
  // A close failure is reported only when the write itself succeeded, and an interrupted close is
  // not counted as a failure.
  if (::close(descriptor) != 0 && error == 0 && errno != EINTR) return std::unexpected(errno);
  if (error != 0) return std::unexpected(error);
  return {};
}

std::expected<std::vector<std::string>, int> PosixFiles::list(const std::string& path) {
  // A held directory lists itself through ".", which the plain-name rule in `reach` would refuse.
  std::expected<std::string, int> reached =
      base_ != AT_FDCWD && path == "." ? std::expected<std::string, int>(".") : reach(path);
  if (!reached) return std::unexpected(reached.error());
  const int descriptor = open_retrying(base_, *reached, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(errno);
  DIR* directory = ::fdopendir(descriptor);
  if (directory == nullptr) {
    const int error = errno;
    ::close(descriptor);
    // fdopendir did not take the descriptor, so it is closed here by hand; on success `closedir`
    // closes it.
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared first to tell the two
  // apart.
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(directory);
  if (error != 0) return std::unexpected(error);
  return names;
}

std::expected<std::unique_ptr<Files>, int> PosixFiles::directory(const std::string& path) {
  auto reached = reach(path);
  if (!reached) return std::unexpected(reached.error());
  const int held = open_retrying(base_, *reached, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) return std::unexpected(errno);
  // The new object owns `held` from here on.
  return std::unique_ptr<Files>(new PosixFiles(held));
}

}  // namespace vesk::fan::hwmon
