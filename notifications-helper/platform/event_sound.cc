#include "platform/event_sound.h"

#include <canberra.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/sound_settings.h"

namespace vesk::notifications {
namespace {

constexpr char kEventId[] = "message-new-instant";
constexpr std::uint32_t kPlayId = 1;
constexpr std::chrono::milliseconds kPollInterval{20};

// libcanberra loads its sound driver as a module and ca_context_destroy
// unloads it, while the driver's player thread may still be on its way out
// through the module's code after the sound ended: under AddressSanitizer the
// thread was seen jumping into unmapped memory, and without it, double frees.
// So a context is never destroyed; it stays reachable here until the program
// ends, which it does right after the wait below.
std::vector<ca_context*>& KeptContexts() {
  static auto* kept = new std::vector<ca_context*>;
  return *kept;
}

}  // namespace

EventSound::EventSound() = default;

EventSound::~EventSound() {
  if (context_ == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kPlayBound;
  int playing = 1;
  while (ca_context_playing(context_, kPlayId, &playing) == CA_SUCCESS && playing != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

void EventSound::play() {
  if (started_) return;
  started_ = true;

  const SoundSettings settings = ReadSoundSettings(nullptr);
  if (!settings.enabled) return;
  ca_context* context = nullptr;
  if (ca_context_create(&context) < 0) return;
  ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Vesk", CA_PROP_APPLICATION_ID,
                          "io.vesk.VeskNotifications", nullptr);
  if (settings.theme) {
    ca_context_change_props(context, CA_PROP_CANBERRA_XDG_THEME_NAME, settings.theme->c_str(),
                            nullptr);
  }
  KeptContexts().push_back(context);
  context_ = context;
  ca_context_play(context_, kPlayId, CA_PROP_EVENT_ID, kEventId, CA_PROP_EVENT_DESCRIPTION,
                  "Notification", nullptr);
}

}  // namespace vesk::notifications
