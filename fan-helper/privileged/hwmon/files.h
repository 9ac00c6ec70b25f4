// The file access of the hwmon backend, in our own terms: read a small
// attribute file, replace one, list a directory. Paths are relative to the
// sysfs root ("devices/platform/applesmc.768/fan1_input").
//
// Failures are the system's error numbers, so the backend can name them in
// its diagnostics exactly as the kernel gave them. PosixFiles is the real
// implementation; testing/fake_files.h and the simulated machine provide
// trees with a driver's behaviour. A Files is used from one thread.
#ifndef VESK_FAN_HELPER_PRIVILEGED_HWMON_FILES_H_
#define VESK_FAN_HELPER_PRIVILEGED_HWMON_FILES_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fan::hwmon {

// A sysfs attribute holds at most one page; anything longer is not one of
// the driver's numbers and is read only this far.
inline constexpr std::size_t kMaxAttributeBytes = 4096;

class Files {
 public:
  virtual ~Files() = default;

  // The file's content (at most kMaxAttributeBytes of it), or errno.
  virtual std::expected<std::string, int> read(const std::string& path) = 0;

  // Replaces the file's content with `text` in one write, as
  // `echo text > path` does (open for writing with truncation), or errno.
  // Never creates a file.
  virtual std::expected<void, int> write(const std::string& path, std::string_view text) = 0;

  // The names in directory `path` (without "." and ".."), or errno.
  virtual std::expected<std::vector<std::string>, int> list(const std::string& path) = 0;
};

// The files under a real directory (the shipped helper's is "/sys").
// Symbolic links are followed on the way but never as the file itself.
class PosixFiles final : public Files {
 public:
  explicit PosixFiles(std::string root) : root_(std::move(root)) {}

  std::expected<std::string, int> read(const std::string& path) override;
  std::expected<void, int> write(const std::string& path, std::string_view text) override;
  std::expected<std::vector<std::string>, int> list(const std::string& path) override;

 private:
  std::string full(const std::string& path) const;

  std::string root_;
};

}  // namespace vesk::fan::hwmon

#endif  // VESK_FAN_HELPER_PRIVILEGED_HWMON_FILES_H_
