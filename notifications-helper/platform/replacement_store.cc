/*
 * Keeps, per session, the server id that each request identifier last got, in one small text file
 * inside a folder the program owns. Open checks the folder and keeps a descriptor to it. Find and
 * Remember each flock that descriptor, shared to read and exclusive to write, and then read and
 * parse the whole file. Remember writes the changed list to a temporary file and renames it over
 * the old one. Parsing is strict: a wrong header or session, a malformed line, or more than
 * kCapacity entries makes the whole file count as empty.
 */
#include "platform/replacement_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::notifications {
namespace {

// Must be the first line exactly; a file with any other first line is treated as empty and later
// overwritten.
constexpr std::string_view kHeader = "vesk-notifications replacements 1";
constexpr std::string_view kSessionPrefix = "session ";
constexpr char kTemporaryName[] = "replacements.new";
// Length of a SHA-256 digest in hexadecimal. An entry line is at most 64 + 1 + 10 + 1 = 76 bytes,
// so 64 entries take 4864 bytes, well below kMaximumFileBytes.
constexpr std::size_t kKeyLength = 64;
// Header, session and kCapacity lines of key and id, with room to spare: a
// larger file is not one of ours.
constexpr std::size_t kMaximumFileBytes = 16384;
// Poll interval while another process holds the lock; against the 2000 ms kLockBound this allows
// about 200 tries.
constexpr std::chrono::milliseconds kLockRetry{10};

struct Entry {
  std::string key;
  std::uint32_t serverId;
};

// SHA-256 of the identifier in hexadecimal: fixed length, no line breaks,
// and no text of the notification on disk.
std::string KeyOf(std::string_view identifier) {
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(identifier.data()), identifier.size());
  std::string key(digest);
  g_free(digest);
  return key;
}

// Accepts exactly 64 lowercase hexadecimal characters; any other key makes Parse reject the whole
// file.
bool IsKey(std::string_view text) {
  return text.size() == kKeyLength && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Holds an flock on a descriptor for its scope; `held` says whether it was
// got within ReplacementStore::kLockBound.
class FolderLock {
 public:
  // flock is polled with LOCK_NB rather than blocking, so the wait ends at the deadline. Any error
  // other than EWOULDBLOCK or EINTR gives up at once and leaves held() false.
  FolderLock(int folder, int operation) : folder_(folder) {
    const auto deadline = std::chrono::steady_clock::now() + ReplacementStore::kLockBound;
    while (::flock(folder_, operation | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      std::this_thread::sleep_for(kLockRetry);
    }
    held_ = true;
  }
  ~FolderLock() {
    // Only a lock this object actually got is released.
    if (held_) ::flock(folder_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
  int folder_;
  bool held_ = false;
};

// The file's text, or nothing when it is missing, not a regular file of the
// user's, or too large to be ours. O_NONBLOCK: a FIFO put there must not
// hold the program.
std::optional<std::string> ReadFile(int folder) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so a link planted there is
  // never followed.
  const int file =
      ::openat(folder, ReplacementStore::kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info{};
  if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      static_cast<std::size_t>(info.st_size) <= kMaximumFileBytes) {
    // The buffer is one byte larger than the limit. If the file grew after fstat, total reaches
    // kMaximumFileBytes + 1 and the check below rejects it.
    std::string content(kMaximumFileBytes + 1, '\0');
    std::size_t total = 0;
    while (total < content.size()) {
      const ssize_t got = ::read(file, content.data() + total, content.size() - total);
      if (got < 0 && errno == EINTR) continue;
      // Zero is end of file. Any other error, including EAGAIN from a non-blocking descriptor,
      // ends the read with what was read so far.
      if (got <= 0) break;
      total += static_cast<std::size_t>(got);
    }
    if (total <= kMaximumFileBytes) {
      content.resize(total);
      text = std::move(content);
    }
  }
  ::close(file);
  return text;
}

// The entries of `text` when it is a file of this session, oldest first;
// none for anything else.
std::vector<Entry> Parse(std::string_view text, std::string_view session) {
  std::vector<Entry> entries;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Every line, the last one included, must end in a newline, so a file without a final newline
    // counts as cut short.
    if (end == std::string_view::npos) return {};  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++line_number;
    if (line_number == 1) {
      if (line != kHeader) return {};
    } else if (line_number == 2) {
      // A file written for another session or server is treated as empty, so its ids are never
      // sent to this server.
      if (!line.starts_with(kSessionPrefix) || line.substr(kSessionPrefix.size()) != session) {
        return {};
      }
    } else {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos || !IsKey(line.substr(0, space))) return {};
      const std::string_view number = line.substr(space + 1);
      std::uint32_t id = 0;
      const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), id);
      // The whole rest of the line must be a decimal number that fits in 32 bits and is not 0. For
      // example "42" is accepted, while "42x", "4294967296" and "0" each reject the file.
      if (error != std::errc() || rest != number.data() + number.size() || id == 0) return {};
      entries.push_back({std::string(line.substr(0, space)), id});
    }
  }
  if (entries.size() > ReplacementStore::kCapacity) return {};
  return entries;
}

// Writes the layout Parse accepts, for example "<header>\nsession <session>\n<key> 42\n", keeping
// the order of `entries` so that the oldest entry stays first.
std::string Format(const std::vector<Entry>& entries, std::string_view session) {
  std::string text;
  text.append(kHeader).append("\n").append(kSessionPrefix).append(session).append("\n");
  for (const Entry& entry : entries) {
    text.append(entry.key).append(" ").append(std::to_string(entry.serverId)).append("\n");
  }
  return text;
}

bool WriteAll(int file, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(file, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<ReplacementStore> ReplacementStore::Open(const std::string& runtime_directory,
                                                       std::string session) {
  // A line break in the session would split the session line, and the file could then never parse,
  // so such a session gets no store.
  if (runtime_directory.empty() || session.empty() ||
      session.find_first_of("\n\r") != std::string::npos) {
    return std::nullopt;
  }
  const std::string path = runtime_directory + "/" + kFolderName;
  // EEXIST is accepted here because the checks after opening decide whether an existing folder may
  // be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return std::nullopt;
  struct stat info{};
  // The folder must be a real directory owned by the effective user, with no group or other
  // permission bits set.
  if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    ::close(folder);
    return std::nullopt;
  }
  return ReplacementStore(folder, std::move(session));
}

ReplacementStore::ReplacementStore(int folder, std::string session)
    : folder_(folder), session_(std::move(session)) {}

// The moved-from store gets -1, so its destructor closes nothing.
ReplacementStore::ReplacementStore(ReplacementStore&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), session_(std::move(other.session_)) {}

ReplacementStore& ReplacementStore::operator=(ReplacementStore&& other) noexcept {
  if (this != &other) {
    if (folder_ >= 0) ::close(folder_);
    folder_ = std::exchange(other.folder_, -1);
    session_ = std::move(other.session_);
  }
  return *this;
}

ReplacementStore::~ReplacementStore() {
  if (folder_ >= 0) ::close(folder_);
}

// Any failure, whether no lock within the bound, no readable file or no matching key, answers
// nothing, and the caller then behaves as without a stored id.
std::optional<std::uint32_t> ReplacementStore::Find(std::string_view identifier) const {
  const FolderLock lock(folder_, LOCK_SH);
  if (!lock.held()) return std::nullopt;
  const std::optional<std::string> text = ReadFile(folder_);
  if (!text) return std::nullopt;
  const std::string key = KeyOf(identifier);
  const std::vector<Entry> entries = Parse(*text, session_);
  const auto found = std::ranges::find(entries, key, &Entry::key);
  if (found == entries.end()) return std::nullopt;
  return found->serverId;
}

void ReplacementStore::Remember(std::string_view identifier, std::uint32_t server_id) {
  // Id 0 is never written, because Parse rejects a file that contains it and would then lose every
  // entry.
  if (server_id == 0) return;
  const FolderLock lock(folder_, LOCK_EX);
  if (!lock.held()) return;
  const std::optional<std::string> text = ReadFile(folder_);
  // An unreadable or foreign file starts an empty list, so the write below replaces it.
  std::vector<Entry> entries = text ? Parse(*text, session_) : std::vector<Entry>{};
  std::string key = KeyOf(identifier);
  // An existing key is moved to the end as the newest. If that makes 65 entries, the erase below
  // drops the single oldest one.
  std::erase_if(entries, [&](const Entry& entry) { return entry.key == key; });
  entries.push_back({std::move(key), server_id});
  if (entries.size() > kCapacity) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kCapacity));
  }

  // The lock is held: the temporary name is this run's alone. O_NOFOLLOW and
  // O_EXCL after removing a leftover: never written through a link.
  ::unlinkat(folder_, kTemporaryName, 0);
  const int file =
      ::openat(folder_, kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return;
  const bool written = WriteAll(file, Format(entries, session_));
  const bool closed = ::close(file) == 0;
  // The rename happens only after a complete write and a successful close, so readers see either
  // the old file or the new one. On any failure the temporary file is removed and the old file
  // stays.
  if (!written || !closed || ::renameat(folder_, kTemporaryName, folder_, kFileName) != 0) {
    ::unlinkat(folder_, kTemporaryName, 0);
  }
}

}  // namespace vesk::notifications
