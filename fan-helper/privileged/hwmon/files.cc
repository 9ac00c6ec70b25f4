/*
 * Implements PathDirectory, which turns plain names into paths of a borrowed tree, and two helpers
 * for trees kept as path maps. follow_links resolves symbolic links by replacing path prefixes,
 * and names_below lists a directory's direct children. Each PathDirectory call checks its name
 * through inside() before passing the joined path to the tree.
 */
#include "privileged/hwmon/files.h"

#include <cerrno>

namespace vesk::fan::hwmon {

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::expected<std::string, int> PathDirectory::inside(const std::string& name, bool itself) const {
  // Only list() passes itself=true, so "." reaches the directory itself; read, write and directory
  // reject "." with EINVAL.
  if (itself && name == ".") return path_;
  if (!plain_name(name)) return std::unexpected(EINVAL);
  return path_ + "/" + name;
}

std::expected<std::string, int> PathDirectory::read(const std::string& name) {
  auto path = inside(name);
  if (!path) return std::unexpected(path.error());
  return tree_.read(*path);
}

std::expected<void, int> PathDirectory::write(const std::string& name, std::string_view text) {
  auto path = inside(name);
  if (!path) return std::unexpected(path.error());
  return tree_.write(*path, text);
}

std::expected<std::vector<std::string>, int> PathDirectory::list(const std::string& name) {
  auto path = inside(name, /*itself=*/true);
  if (!path) return std::unexpected(path.error());
  return tree_.list(*path);
}

std::expected<std::unique_ptr<Files>, int> PathDirectory::directory(const std::string& name) {
  auto path = inside(name);
  if (!path) return std::unexpected(path.error());
  return tree_.directory(*path);
}

std::expected<std::string, int> follow_links(const std::map<std::string, std::string>& links,
                                             std::string path, bool follow_last) {
  constexpr int kMaxLinks = 40;  // as the kernel's path walk
  // Each pass replaces at most one link and then rescans the new path from its start. With 41
  // passes allowed, a path that still has a link to replace after them gives ELOOP.
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    bool replaced = false;
    // Prefixes are tried from shortest to longest. With links {"a": "x/y"}, the path "a/b" becomes
    // "x/y/b" and is scanned again.
    for (std::size_t end = path.find('/'); !replaced; end = path.find('/', end + 1)) {
      const bool last = end == std::string::npos;
      if (last && !follow_last) break;
      auto link = links.find(path.substr(0, end));
      if (link != links.end()) {
        path = link->second + (last ? std::string() : path.substr(end));
        replaced = true;
      }
      if (last) break;
    }
    if (!replaced) return path;
  }
  return std::unexpected(ELOOP);
}

std::set<std::string> names_below(const std::string& directory,
                                  const std::map<std::string, std::string>& files,
                                  const std::map<std::string, std::string>& links,
                                  const std::set<std::string>& directories) {
  const std::string prefix = directory + "/";
  std::set<std::string> names;
  auto add_child = [&](const std::string& entry) {
    if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return;
    // Keeps only the first component after the prefix. For directory "d", the entry "d/e/f" gives
    // "e", so a directory implied by a deeper path is still listed.
    names.insert(entry.substr(prefix.size(), entry.find('/', prefix.size()) - prefix.size()));
  };
  for (const auto& [file, content] : files) add_child(file);
  for (const auto& [link, target] : links) add_child(link);
  for (const std::string& entry : directories) add_child(entry);
  return names;
}

}  // namespace vesk::fan::hwmon
