#include "platform/bluez/bounded_flush.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk::bluetooth::bluez {

bool flushWithin(GDBusConnection* connection, std::chrono::milliseconds bound) {
  struct Flush {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool flushed = false;
  };
  auto flush = std::make_shared<Flush>();
  // GIO's asynchronous flush runs the same blocking flush in a pool thread and
  // answers on a main context; a thread of our own answers without one, so
  // the caller need not run a loop (and let other callbacks in) to wait.
  std::thread([flush, connection = G_DBUS_CONNECTION(g_object_ref(connection))] {
    const bool flushed = g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    {
      std::lock_guard lock(flush->mutex);
      flush->done = true;
      flush->flushed = flushed;
    }
    flush->ended.notify_all();
  }).detach();
  std::unique_lock lock(flush->mutex);
  return flush->ended.wait_for(lock, bound, [&flush] { return flush->done; }) && flush->flushed;
}

}  // namespace vesk::bluetooth::bluez
