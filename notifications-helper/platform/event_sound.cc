#include "platform/event_sound.h"

#include <canberra.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sound_settings.h"

namespace vesk::notifications {
namespace {

constexpr char kEventId[] = "message-new-instant";
constexpr std::uint32_t kPlayId = 1;
constexpr std::chrono::milliseconds kPollInterval{20};
// A sound that still reports itself playing after this has stalled; the
// thread stops watching it (the program has ended long before anyway).
constexpr std::chrono::seconds kWatchLimit{60};

std::atomic<bool> left_playing{false};

// libcanberra loads its sound driver as a module and ca_context_destroy
// unloads it, while the driver's player thread may still be on its way out
// through the module's code after the sound ended: under AddressSanitizer the
// thread was seen jumping into unmapped memory, and without it, double frees.
// So a context is never destroyed; it stays reachable here until the program
// ends, which it does right after the wait for it.
void Keep(ca_context* context) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<ca_context*>;
  std::lock_guard lock(*mutex);
  kept->push_back(context);
}

// GLib's shared session connection, which GSettings' dconf backend takes for
// itself otherwise, with GLib's default of raising SIGTERM when the bus
// closes. Taken first here, it never exits the process. Also the connection
// xfconf is asked on. Null without a session bus. GLib holds the shared
// connection only weakly: the reference kept here, to the end of the
// process, makes it the one dconf finds.
GDBusConnection* SharedSessionBus() {
  static std::atomic<GDBusConnection*> kept{nullptr};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    kept = bus;
  }
  return bus;
}

void PlayAndWatch() {
  GDBusConnection* bus = SharedSessionBus();
  const SoundSettings settings = ReadSoundSettings(bus);
  if (!settings.enabled) return;
  ca_context* context = nullptr;
  if (ca_context_create(&context) < 0) return;
  Keep(context);
  ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Vesk", CA_PROP_APPLICATION_ID,
                          "io.vesk.VeskNotifications", nullptr);
  if (settings.theme) {
    ca_context_change_props(context, CA_PROP_CANBERRA_XDG_THEME_NAME, settings.theme->c_str(),
                            nullptr);
  }
  if (ca_context_play(context, kPlayId, CA_PROP_EVENT_ID, kEventId, CA_PROP_EVENT_DESCRIPTION,
                      "Notification", nullptr) < 0) {
    return;
  }
  const auto limit = std::chrono::steady_clock::now() + kWatchLimit;
  int playing = 1;
  while (ca_context_playing(context, kPlayId, &playing) == CA_SUCCESS && playing != 0 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

// Shared between the destructor and the thread, which may outlive it.
struct EventSound::Player {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

EventSound::EventSound() = default;

EventSound::~EventSound() {
  if (!thread_.joinable()) return;
  bool done = false;
  {
    std::unique_lock lock(player_->mutex);
    done = player_->ended.wait_for(lock, kPlayBound, [&] { return player_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    left_playing = true;
    thread_.detach();
  }
}

void EventSound::play() {
  if (player_) return;
  player_ = std::make_shared<Player>();
  try {
    thread_ = std::thread([player = player_] {
      PlayAndWatch();
      {
        std::lock_guard lock(player->mutex);
        player->done = true;
      }
      player->ended.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had (a limit on the user's threads): the run goes on
    // without its sound, as with no sound device.
    player_->done = true;
  }
}

bool EventSound::LeftPlaying() {
  return left_playing;
}

}  // namespace vesk::notifications
