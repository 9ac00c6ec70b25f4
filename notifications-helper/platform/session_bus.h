// The D-Bus session bus as the Linux notification centre reaches it: one
// private connection, found from the environment as GLib does except that no
// bus is ever started for the program, and every wait on it bounded in time.
//
// Calls run a private GLib main context on the calling thread until their
// answer is in. Not thread-safe: one flow at a time, on one thread.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_SESSION_BUS_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_SESSION_BUS_H_

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/notification_center.h"

namespace vesk::notifications {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

using Names = std::set<std::string, std::less<>>;

// The strings of a reply of type "(as)".
Names NamesIn(GVariant* reply);

// D-Bus strings cannot carry U+0000; dropping it keeps the rest of the text
// that would otherwise be cut off there.
std::string WithoutNul(std::string text);

// A GError as the program reports it: a remote error's D-Bus name as the
// domain and its message without the name.
NotificationError FromGError(const GError* error);

class SessionBus {
 public:
  // The bus daemon answers its own calls from memory; these bounds only keep
  // a wedged bus from holding the program forever.
  static constexpr guint kConnectTimeoutMs = 5000;
  static constexpr gint kBusCallTimeoutMs = 5000;

  SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Closes the connection, waiting for that at most 1 s.
  ~SessionBus();

  // Connects on first use; a failure is remembered and answered again.
  std::expected<void, NotificationError> Connect();

  // Calls `method` and waits for the answer at most `timeout_ms`. Takes
  // ownership of a floating `parameters`. Connect() must have succeeded.
  std::expected<Variant, NotificationError> Call(const char* destination, const char* path,
                                                 const char* interface, const char* method,
                                                 GVariant* parameters, const char* reply_type,
                                                 GDBusCallFlags flags, gint timeout_ms);

  // The bus daemon's own answers. Connect() must have succeeded.
  std::expected<bool, NotificationError> HasOwner(const char* name);
  std::expected<Names, NotificationError> ActivatableNames();
  // The unique name of the connection that owns `name`.
  std::expected<std::string, NotificationError> NameOwner(const char* name);

  // The bus's GUID, new with every bus started, so it names the session;
  // empty before Connect() has succeeded.
  std::string Guid() const;

 private:
  void Close();
  void RunUntil(const bool& done);

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  std::optional<NotificationError> connectionFailure_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_SESSION_BUS_H_
