#include "privileged/hwmon/testing/fake_files.h"

#include <cerrno>

namespace vesk::fan::hwmon::testing {
namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::string, int> FakeFiles::read(const std::string& path) {
  if (auto error = read_errors_.find(path); error != read_errors_.end() && error->second != 0) {
    return std::unexpected(error->second);
  }
  auto file = files_.find(path);
  if (file == files_.end()) return std::unexpected(directories_.contains(path) ? EISDIR : ENOENT);
  return file->second.substr(0, kMaxAttributeBytes);
}

std::expected<void, int> FakeFiles::write(const std::string& path, std::string_view text) {
  std::string logged(text);
  if (logged.ends_with('\n')) logged.pop_back();
  writes_.push_back(base_name(path) + "=" + logged);
  if (!files_.contains(path)) return std::unexpected(ENOENT);
  if (auto error = write_errors_.find(path); error != write_errors_.end() && error->second != 0) {
    return std::unexpected(error->second);
  }
  if (auto hook = hooks_.find(path); hook != hooks_.end()) {
    const std::string before = files_[path];
    if (int error = hook->second(*this, text); error != 0) return std::unexpected(error);
    // A hook that stored its own reading keeps it.
    if (files_[path] != before) return {};
  }
  files_[path] = std::string(text);
  return {};
}

std::expected<std::vector<std::string>, int> FakeFiles::list(const std::string& path) {
  const std::string prefix = path + "/";
  std::set<std::string> names;
  auto add_child = [&](const std::string& entry) {
    if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return;
    names.insert(entry.substr(prefix.size(), entry.find('/', prefix.size()) - prefix.size()));
  };
  for (const auto& [file, content] : files_) add_child(file);
  for (const std::string& directory : directories_) add_child(directory);
  if (names.empty() && !directories_.contains(path)) {
    return std::unexpected(files_.contains(path) ? ENOTDIR : ENOENT);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

void FakeFiles::put(const std::string& path, std::string content) {
  files_[path] = std::move(content);
}

void FakeFiles::remove(const std::string& path) {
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
