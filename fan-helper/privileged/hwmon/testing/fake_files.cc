/*
 * Implements Files in memory for tests. `files_` holds contents, `links_` maps link paths to
 * targets, and `directories_` holds explicit directories; a directory also exists implicitly once
 * anything is stored below it. Every operation first resolves its path through `follow_links`.
 * Reads and writes leave the last component unfollowed, so a link as the file itself gives ELOOP,
 * while `list` and `directory` follow it. During a hook, `hooked_` and `hook_stored_` let `put`
 * record that the hook stored the file's value itself, so `write` does not then overwrite it.
 */
#include "privileged/hwmon/testing/fake_files.h"

#include <algorithm>
#include <cerrno>

namespace vesk::fan::hwmon::testing {
namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::string, int> FakeFiles::resolve(const std::string& path,
                                                   bool follow_last) const {
  auto resolved = follow_links(links_, path, follow_last);
  // Only when the last component is not to be followed: a result that is still a key in `links_`
  // is refused, mirroring O_NOFOLLOW.
  if (resolved && !follow_last && links_.contains(*resolved)) return std::unexpected(ELOOP);
  return resolved;
}

bool FakeFiles::is_directory(const std::string& path) const {
  if (directories_.contains(path)) return true;
  const std::string prefix = path + "/";
  auto below = [&](const auto& entries) {
    // Keys sharing `prefix` sort together, starting at lower_bound, so checking that first one is
    // enough. The trailing slash keeps a sibling out: for "hwmon/hwmon", "hwmon/hwmon0/name" does
    // not start with "hwmon/hwmon/".
    auto next = entries.lower_bound(prefix);
    return next != entries.end() && next->first.starts_with(prefix);
  };
  return below(files_) || below(links_) ||
         std::any_of(directories_.begin(), directories_.end(),
                     [&](const std::string& d) { return d.starts_with(prefix); });
}

std::expected<std::string, int> FakeFiles::read(const std::string& asked) {
  auto resolved = resolve(asked, /*follow_last=*/false);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  // A scripted error of 0 is a lifted one and is ignored.
  if (auto error = read_errors_.find(path); error != read_errors_.end() && error->second != 0) {
    return std::unexpected(error->second);
  }
  auto file = files_.find(path);
  // EISDIR is returned only for explicit directories; an implicit one gives ENOENT.
  if (file == files_.end()) return std::unexpected(directories_.contains(path) ? EISDIR : ENOENT);
  // The content is cut to the same cap PosixFiles reads.
  return file->second.substr(0, kMaxAttributeBytes);
}

std::expected<void, int> FakeFiles::write(const std::string& asked, std::string_view text) {
  std::string logged(text);
  if (logged.ends_with('\n')) logged.pop_back();
  // The write is logged before any check, under the name as asked, and only one trailing line
  // break is trimmed; so "fan1_target" with "2400\n" logs "fan1_target=2400", even if the write
  // then fails.
  writes_.push_back(base_name(asked) + "=" + logged);
  auto resolved = resolve(asked, /*follow_last=*/false);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  if (!files_.contains(path)) return std::unexpected(ENOENT);
  if (auto error = write_errors_.find(path); error != write_errors_.end() && error->second != 0) {
    return std::unexpected(error->second);
  }
  if (auto hook = hooks_.find(path); hook != hooks_.end()) {
    // Marks the file being hooked, so that a `put` to it during the hook sets `hook_stored_`.
    hooked_ = path;
    hook_stored_ = false;
    const int error = hook->second(*this, text);
    hooked_.clear();
    // A refusing hook leaves the stored content as it was.
    if (error != 0) return std::unexpected(error);
    // A hook that stored its own reading keeps it.
    if (hook_stored_) return {};
  }
  // The stored text keeps its line break.
  files_[path] = std::string(text);
  return {};
}

std::expected<std::vector<std::string>, int> FakeFiles::list(const std::string& asked) {
  auto resolved = resolve(asked, /*follow_last=*/true);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  std::set<std::string> names = names_below(path, files_, links_, directories_);
  // An empty listing counts as a directory only when it was made explicitly; otherwise a file
  // gives ENOTDIR and anything else ENOENT.
  if (names.empty() && !directories_.contains(path)) {
    return std::unexpected(files_.contains(path) ? ENOTDIR : ENOENT);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::expected<std::unique_ptr<Files>, int> FakeFiles::directory(const std::string& asked) {
  auto resolved = resolve(asked, /*follow_last=*/true);
  if (!resolved) return std::unexpected(resolved.error());
  if (!is_directory(*resolved)) {
    return std::unexpected(files_.contains(*resolved) ? ENOTDIR : ENOENT);
  }
  return std::make_unique<PathDirectory>(*this, *resolved);
}

void FakeFiles::put(const std::string& path, std::string content) {
  // Lets `write` keep a value the running hook stored for its own file instead of overwriting it
  // with the written text.
  if (path == hooked_) hook_stored_ = true;
  files_[path] = std::move(content);
}

void FakeFiles::link(const std::string& path, const std::string& target) {
  links_[path] = target;
}

void FakeFiles::remove(const std::string& path) {
  // Only the file's content is removed; links, directories, scripted errors and hooks under that
  // path stay.
  files_.erase(path);
}

void FakeFiles::make_directory(const std::string& path) {
  directories_.insert(path);
}

std::optional<std::string> FakeFiles::content(const std::string& path) const {
  auto file = files_.find(path);
  if (file == files_.end()) return std::nullopt;
  return file->second;
}

void FakeFiles::fail_reads(const std::string& path, int error) {
  read_errors_[path] = error;
}

void FakeFiles::fail_writes(const std::string& path, int error) {
  write_errors_[path] = error;
}

void FakeFiles::on_write(const std::string& path, WriteHook hook) {
  hooks_[path] = std::move(hook);
}

}  // namespace vesk::fan::hwmon::testing
