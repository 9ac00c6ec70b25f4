#include "platform/bluez/bounded_flush.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::bluetooth::bluez {
namespace {

using Clock = std::chrono::steady_clock;

struct Flush {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool flushed = false;
};

// GIO's asynchronous flush runs the same blocking flush in a pool thread and
// answers on a main context; a thread of our own answers without one, so
// the caller need not run a loop (and let other callbacks in) to wait.
// Nothing when no thread could be started: the end of a run must not be
// turned into an abort by a limit on threads.
std::shared_ptr<Flush> startFlush(GDBusConnection* connection, StartThread start) {
  try {
    auto flush = std::make_shared<Flush>();
    auto* held = G_DBUS_CONNECTION(g_object_ref(connection));
    try {
      start([flush, held] {
        const bool flushed = g_dbus_connection_flush_sync(held, nullptr, nullptr);
        g_object_unref(held);
        {
          std::lock_guard lock(flush->mutex);
          flush->done = true;
          flush->flushed = flushed;
        }
        flush->ended.notify_all();
      });
    } catch (...) {
      g_object_unref(held);  // the work never ran, nor will it
      throw;
    }
    return flush;
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Whether `flush` ended and wrote everything by `deadline`. Without a flush
// there is nothing to learn, so this only waits, giving GDBus's writer thread
// the time a flush would have had.
bool finishedBy(const std::shared_ptr<Flush>& flush, Clock::time_point deadline) {
  if (flush == nullptr) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock lock(flush->mutex);
  return flush->ended.wait_until(lock, deadline, [&flush] { return flush->done; }) &&
         flush->flushed;
}

// The connections flushBeforeExit() flushes; each holds a reference.
struct ExitSet {
  std::mutex mutex;
  std::vector<GDBusConnection*> connections;
};

ExitSet& exitSet() {
  // Never destroyed: the process ends with _exit(), possibly while another
  // thread still uses it.
  static auto* set = new ExitSet;
  return *set;
}

}  // namespace

void startDetachedThread(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

bool flushWithin(GDBusConnection* connection, std::chrono::milliseconds bound, StartThread start) {
  const auto deadline = Clock::now() + bound;
  return finishedBy(startFlush(connection, start), deadline);
}

void flushAtExit(GDBusConnection* connection) {
  ExitSet& set = exitSet();
  std::lock_guard lock(set.mutex);
  if (std::find(set.connections.begin(), set.connections.end(), connection) !=
      set.connections.end()) {
    return;
  }
  set.connections.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
}

void skipAtExit(GDBusConnection* connection) {
  ExitSet& set = exitSet();
  std::lock_guard lock(set.mutex);
  auto it = std::find(set.connections.begin(), set.connections.end(), connection);
  if (it == set.connections.end()) return;
  set.connections.erase(it);
  g_object_unref(connection);
}

bool flushBeforeExit(std::chrono::milliseconds bound, StartThread start) {
  const auto deadline = Clock::now() + bound;
  std::vector<std::shared_ptr<Flush>> flushes;
  bool recorded = true;
  {
    ExitSet& set = exitSet();
    std::lock_guard lock(set.mutex);
    try {
      flushes.reserve(set.connections.size());
    } catch (const std::bad_alloc&) {
      recorded = false;
    }
    if (recorded) {
      // Cannot throw: the room is there.
      for (GDBusConnection* connection : set.connections) {
        flushes.push_back(startFlush(connection, start));
      }
    }
  }
  if (!recorded) return finishedBy(nullptr, deadline);
  bool all = true;
  for (const auto& flush : flushes) all = finishedBy(flush, deadline) && all;
  return all;
}

}  // namespace vesk::bluetooth::bluez
