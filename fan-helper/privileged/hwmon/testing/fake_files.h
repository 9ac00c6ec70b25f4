// A tree of attribute files in memory, for tests of the hwmon backend: files
// with content, directories, symbolic links to directories (as sysfs's class
// entries are), scripted errors, and per-file write hooks that play a
// driver's part (accept, refuse with an errno, change other files).
//
// Paths are resolved through the links before anything else, so files,
// errors and hooks are kept under their real paths; a link as the file
// itself gives ELOOP, as O_NOFOLLOW does.
// A write is answered, in this order: a missing file gives ENOENT, a
// scripted error gives that error, a hook gives its answer (0 accepts and
// stores the text unless the hook put() the file itself), otherwise the text
// replaces the content. Every write asked for is logged, accepted or not.
// Not thread-safe.
#ifndef VESK_FAN_HELPER_PRIVILEGED_HWMON_TESTING_FAKE_FILES_H_
#define VESK_FAN_HELPER_PRIVILEGED_HWMON_TESTING_FAKE_FILES_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "privileged/hwmon/files.h"

namespace vesk::fan::hwmon::testing {

class FakeFiles final : public Files {
 public:
  // A driver's answer to a write of `text`: 0 to accept, else the errno.
  using WriteHook = std::function<int(FakeFiles&, std::string_view text)>;

  std::expected<std::string, int> read(const std::string& path) override;
  std::expected<void, int> write(const std::string& path, std::string_view text) override;
  std::expected<std::vector<std::string>, int> list(const std::string& path) override;
  std::expected<std::unique_ptr<Files>, int> directory(const std::string& path) override;

  // Creates or replaces a file (its directories appear with it).
  void put(const std::string& path, std::string content);
  void remove(const std::string& path);
  // An empty directory.
  void make_directory(const std::string& path);
  // A symbolic link at `path` to the directory `target` (from the root).
  void link(const std::string& path, const std::string& target);
  std::optional<std::string> content(const std::string& path) const;

  // Every read, or every write, of `path` fails with `error` (0 lifts it).
  void fail_reads(const std::string& path, int error);
  void fail_writes(const std::string& path, int error);
  void on_write(const std::string& path, WriteHook hook);

  // Every write asked for, as "<file name>=<text without its line break>".
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  // `path` through the links; the last component too when `follow_last`.
  std::expected<std::string, int> resolve(const std::string& path, bool follow_last) const;
  bool is_directory(const std::string& path) const;

  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> links_;
  std::set<std::string> directories_;
  std::map<std::string, int> read_errors_;
  std::map<std::string, int> write_errors_;
  std::map<std::string, WriteHook> hooks_;
  std::vector<std::string> writes_;
  // The file whose hook is running, and whether the hook put() it.
  std::string hooked_;
  bool hook_stored_ = false;
};

}  // namespace vesk::fan::hwmon::testing

#endif  // VESK_FAN_HELPER_PRIVILEGED_HWMON_TESTING_FAKE_FILES_H_
