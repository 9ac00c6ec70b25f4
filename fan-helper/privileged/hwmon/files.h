// The file access of the hwmon backend, in our own terms: read a small
// attribute file, replace one, list a directory, hold a directory open.
// Paths are relative to the tree's root ("devices/platform/applesmc.768/
// fan1_input"); in a held directory they are plain names ("fan1_input").
//
// Failures are the system's error numbers, so the backend can name them in
// its diagnostics exactly as the kernel gave them. PosixFiles is the real
// implementation; testing/fake_files.h and the simulated machine provide
// trees with a driver's behaviour. A Files is used from one thread.
#ifndef VESK_FAN_HELPER_PRIVILEGED_HWMON_FILES_H_
#define VESK_FAN_HELPER_PRIVILEGED_HWMON_FILES_H_

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <set>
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

  // The names in directory `path` (without "." and ".."), or errno. In a
  // held directory, "." lists the directory itself.
  virtual std::expected<std::vector<std::string>, int> list(const std::string& path) = 0;

  // Directory `path`, held open: the files in it, reached by plain name only
  // (a path with a '/' in it, "." or ".." gives EINVAL), so nothing done
  // through it can leave the directory. Symbolic links on the way to it are
  // followed (sysfs's class entries are links into devices/). PosixFiles
  // holds the directory itself: if `path` later names another directory (a
  // hwmon number taken by a device bound after this one went away), the held
  // one still reaches the first, or nothing. The result may borrow this
  // Files, which must outlive it.
  virtual std::expected<std::unique_ptr<Files>, int> directory(const std::string& path) = 0;
};

// True for a name of a file directly in a directory: not empty, no '/', not
// "." or "..".
bool plain_name(std::string_view name);

// The files under a real directory (the shipped helper's is "/sys").
// Symbolic links are followed on the way but never as the file itself.
class PosixFiles final : public Files {
 public:
  explicit PosixFiles(std::string root);
  ~PosixFiles() override;
  PosixFiles(const PosixFiles&) = delete;
  PosixFiles& operator=(const PosixFiles&) = delete;

  std::expected<std::string, int> read(const std::string& path) override;
  std::expected<void, int> write(const std::string& path, std::string_view text) override;
  std::expected<std::vector<std::string>, int> list(const std::string& path) override;
  std::expected<std::unique_ptr<Files>, int> directory(const std::string& path) override;

 private:
  // A held directory; takes the descriptor.
  explicit PosixFiles(int held);

  // The path to hand to openat() beside base_, or errno for a path this
  // Files does not reach.
  std::expected<std::string, int> reach(const std::string& path) const;

  int base_;          // the held directory, or AT_FDCWD under a root
  std::string root_;  // the root with its '/', empty in a held directory
};

// A directory of a tree that exists only as paths (in memory, simulated),
// reached through that tree's own paths; the tree cannot hold a directory,
// so this stands for one. Plain names as in any held directory. Borrows
// `tree`, which must outlive it.
class PathDirectory final : public Files {
 public:
  PathDirectory(Files& tree, std::string path) : tree_(tree), path_(std::move(path)) {}

  std::expected<std::string, int> read(const std::string& name) override;
  std::expected<void, int> write(const std::string& name, std::string_view text) override;
  std::expected<std::vector<std::string>, int> list(const std::string& name) override;
  std::expected<std::unique_ptr<Files>, int> directory(const std::string& name) override;

 private:
  std::expected<std::string, int> inside(const std::string& name, bool itself = false) const;

  Files& tree_;
  std::string path_;
};

// Symbolic links of a tree kept as paths: link path -> target path, both
// from the tree's root. `path` with every link among its directories
// replaced by its target, and the last component too when `follow_last`
// (O_NOFOLLOW leaves it), or ELOOP after 40 links.
std::expected<std::string, int> follow_links(const std::map<std::string, std::string>& links,
                                             std::string path, bool follow_last);

// The names directly below `directory` in a tree kept as paths from its root:
// files (path -> content), links (path -> target) and directories, where a
// directory may also exist only as the parent of something below it.
std::set<std::string> names_below(const std::string& directory,
                                  const std::map<std::string, std::string>& files,
                                  const std::map<std::string, std::string>& links,
                                  const std::set<std::string>& directories);

}  // namespace vesk::fan::hwmon

#endif  // VESK_FAN_HELPER_PRIVILEGED_HWMON_FILES_H_
