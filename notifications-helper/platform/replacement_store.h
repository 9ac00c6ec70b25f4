// The freedesktop server's ids of notifications that earlier runs showed in
// this session, by request identifier: a later run's notification with the
// same identifier replaces the one shown before, as GNOME's application
// interface does by itself.
//
// Kept in $XDG_RUNTIME_DIR/vesk-notifications/replacements. The folder must
// be the program's own: a real folder (not a symlink), owned by the user, with
// no access for anyone else (made 0700); the file is a regular file of the
// user's (written 0600). Otherwise there is no store, and the program behaves
// as without one: replacement within the run only.
//
// The file names the session (the session bus's GUID, new with every bus)
// and the server (its unique bus name, new when it restarts): ids of another
// session or server are not sent, so a restarted server, which numbers anew,
// is never asked to replace a notification of another program. It holds the
// newest kCapacity identifiers, each as its SHA-256, so no text of a
// notification is written. It is rewritten whole under an exclusive lock on
// the folder, into a temporary file renamed over it, so concurrent runs take
// turns and a reader never sees half a file. A file that does not read as
// one of these is ignored and replaced; no failure of the store ever fails a
// run.
//
// Not thread-safe; several processes may use one store at once.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_REPLACEMENT_STORE_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_REPLACEMENT_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::notifications {

class ReplacementStore {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr char kFolderName[] = "vesk-notifications";
  static constexpr char kFileName[] = "replacements";
  // How long a run waits for another to let go of the store; a run that
  // holds it only reads or writes a few kilobytes.
  static constexpr std::chrono::milliseconds kLockBound{2000};

  // The store in `runtime_directory` for `session` (the bus GUID and the
  // server's unique name, in one string without line breaks); nothing when
  // the folder is missing and cannot be made, or is not safely the
  // program's own.
  static std::optional<ReplacementStore> Open(const std::string& runtime_directory,
                                              std::string session);

  ReplacementStore(ReplacementStore&& other) noexcept;
  ReplacementStore& operator=(ReplacementStore&& other) noexcept;
  ReplacementStore(const ReplacementStore&) = delete;
  ReplacementStore& operator=(const ReplacementStore&) = delete;
  ~ReplacementStore();

  // The server id an earlier run of this session got for `identifier`.
  std::optional<std::uint32_t> Find(std::string_view identifier) const;

  // Records `server_id` as the newest for `identifier`; forgets the oldest
  // beyond kCapacity. Best effort: a store that cannot be written stays as
  // it was.
  void Remember(std::string_view identifier, std::uint32_t server_id);

 private:
  ReplacementStore(int folder, std::string session);

  int folder_;
  std::string session_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_REPLACEMENT_STORE_H_
