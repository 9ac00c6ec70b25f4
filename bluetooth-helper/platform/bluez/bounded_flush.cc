#include "platform/bluez/bounded_flush.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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
std::shared_ptr<Flush> startFlush(GDBusConnection* connection) {
  auto flush = std::make_shared<Flush>();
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
  return flush;
}

bool finishedBy(Flush& flush, Clock::time_point deadline) {
  std::unique_lock lock(flush.mutex);
  return flush.ended.wait_until(lock, deadline, [&flush] { return flush.done; }) && flush.flushed;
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

bool flushWithin(GDBusConnection* connection, std::chrono::milliseconds bound) {
  auto flush = startFlush(connection);
  return finishedBy(*flush, Clock::now() + bound);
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

bool flushBeforeExit(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::vector<std::shared_ptr<Flush>> flushes;
  {
    ExitSet& set = exitSet();
    std::lock_guard lock(set.mutex);
    for (GDBusConnection* connection : set.connections) flushes.push_back(startFlush(connection));
  }
  bool all = true;
  for (const auto& flush : flushes) all = finishedBy(*flush, deadline) && all;
  return all;
}

}  // namespace vesk::bluetooth::bluez
