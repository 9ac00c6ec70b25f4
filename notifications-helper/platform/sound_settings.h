// The person's event-sound settings, as the desktop they are in keeps them:
// whether event sounds are on, and the sound theme.
//
// The desktop comes from XDG_CURRENT_DESKTOP; each keeps the two settings in
// its own place: MATE and Cinnamon in GSettings schemas of their own, Xfce in
// xfconf (its xsettings channel, over D-Bus), GNOME and every other desktop
// in GNOME's schema. Where the desktop's place is missing (schema not
// installed, xfconf not answering), GNOME's schema is read instead, and
// without that, libcanberra's defaults apply: sounds on, the freedesktop
// theme.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_SOUND_SETTINGS_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_SOUND_SETTINGS_H_

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::notifications {

enum class SoundSettingsSource { Gnome, Mate, Cinnamon, Xfce };

// The place of the settings for a value of XDG_CURRENT_DESKTOP (a
// colon-separated list, most specific first, matched without regard to
// case). Anything not named is GNOME's.
SoundSettingsSource SoundSettingsSourceFor(std::string_view current_desktop);

struct SoundSettings {
  bool enabled = true;
  // Absent: libcanberra's default theme.
  std::optional<std::string> theme;
};

// Reads the settings from the place for this process's XDG_CURRENT_DESKTOP.
// `bus` is the session bus connection to ask xfconf on (may be null: then
// Xfce's settings count as missing). Blocks: xfconf is asked with a bound of
// its own, 2 s.
SoundSettings ReadSoundSettings(GDBusConnection* bus);

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_SOUND_SETTINGS_H_
