#include "platform/event_sound.h"

#include <canberra.h>
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::notifications {
namespace {

constexpr char kEventId[] = "message-new-instant";
constexpr char kSoundSchema[] = "org.gnome.desktop.sound";

struct SoundSettings {
  bool enabled = true;
  std::optional<std::string> theme;
};

// GNOME's own settings when its schema is there; elsewhere libcanberra's
// defaults (the freedesktop theme), as any program playing event sounds.
SoundSettings ReadSoundSettings() {
  SoundSettings result;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return result;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSoundSchema, TRUE);
  if (schema == nullptr) return result;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  result.enabled = g_settings_get_boolean(settings, "event-sounds") != FALSE;
  gchar* theme = g_settings_get_string(settings, "theme-name");
  if (theme != nullptr && *theme != '\0') result.theme = theme;
  g_free(theme);
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return result;
}

}  // namespace

// Shared with libcanberra's thread, which reports the end of the sound.
struct EventSound::Playback {
  std::mutex mutex;
  std::condition_variable ended;
  bool started = false;
  bool playing = false;
  ca_context* context = nullptr;
};

EventSound::EventSound() : playback_(std::make_shared<Playback>()) {}

EventSound::~EventSound() {
  Playback& playback = *playback_;
  {
    std::unique_lock lock(playback.mutex);
    playback.ended.wait_for(lock, kPlayBound, [&] { return !playback.playing; });
  }
  // Cuts a sound still playing; its end is then reported, from inside this
  // call, to the shared state that the callback holds on to.
  if (playback.context != nullptr) ca_context_destroy(playback.context);
}

void EventSound::Play() {
  Playback& playback = *playback_;
  if (playback.started) return;
  playback.started = true;

  const SoundSettings settings = ReadSoundSettings();
  if (!settings.enabled) return;
  if (ca_context_create(&playback.context) < 0) {
    playback.context = nullptr;
    return;
  }
  ca_context_change_props(playback.context, CA_PROP_APPLICATION_NAME, "Vesk",
                          CA_PROP_APPLICATION_ID, "io.vesk.VeskNotifications", nullptr);
  if (settings.theme) {
    ca_context_change_props(playback.context, CA_PROP_CANBERRA_XDG_THEME_NAME,
                            settings.theme->c_str(), nullptr);
  }
  ca_proplist* properties = nullptr;
  if (ca_proplist_create(&properties) < 0) return;
  ca_proplist_sets(properties, CA_PROP_EVENT_ID, kEventId);
  ca_proplist_sets(properties, CA_PROP_EVENT_DESCRIPTION, "Notification");
  {
    std::lock_guard lock(playback.mutex);
    playback.playing = true;
  }
  // The callback gets its own reference: it may run after this object is
  // gone only in the sense that ca_context_destroy reports the cut sound.
  auto* held = new std::shared_ptr<Playback>(playback_);
  const int started = ca_context_play_full(
      playback.context, 1, properties,
      [](ca_context*, uint32_t, int, void* data) {
        auto* shared = static_cast<std::shared_ptr<Playback>*>(data);
        {
          std::lock_guard lock((*shared)->mutex);
          (*shared)->playing = false;
        }
        (*shared)->ended.notify_all();
        delete shared;
      },
      held);
  ca_proplist_destroy(properties);
  if (started < 0) {
    // No callback comes for a sound that never started.
    delete held;
    std::lock_guard lock(playback.mutex);
    playback.playing = false;
  }
}

}  // namespace vesk::notifications
