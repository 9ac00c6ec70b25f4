#include "platform/sound_settings.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

namespace vesk::notifications {
namespace {

constexpr char kGnomeSchema[] = "org.gnome.desktop.sound";
constexpr char kMateSchema[] = "org.mate.sound";
constexpr char kCinnamonSchema[] = "org.cinnamon.desktop.sound";

constexpr char kXfconfName[] = "org.xfce.Xfconf";
constexpr char kXfconfPath[] = "/org/xfce/Xfconf";
constexpr char kXfconfChannel[] = "xsettings";
// xfconfd answers from memory; the bound only keeps a wedged one from
// costing the sound.
constexpr gint kXfconfTimeoutMs = 2000;

bool SameWord(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The same two keys in each of these schemas; nothing when the schema is not
// installed (reading a missing schema would abort the program).
std::optional<SoundSettings> FromSchema(const char* schema_id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return std::nullopt;
  SoundSettings result;
  if (g_settings_schema_has_key(schema, "event-sounds") &&
      g_settings_schema_has_key(schema, "theme-name")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    result.enabled = g_settings_get_boolean(settings, "event-sounds") != FALSE;
    gchar* theme = g_settings_get_string(settings, "theme-name");
    if (theme != nullptr && *theme != '\0') result.theme = theme;
    g_free(theme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return result;
}

// One property of the xsettings channel; nothing when xfconf has none, or
// its type is not `type`.
std::optional<GVariant*> XfconfProperty(GDBusConnection* bus, const char* property,
                                        const GVariantType* type, bool& reachable) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kXfconfName, kXfconfPath, kXfconfName, "GetProperty",
      g_variant_new("(ss)", kXfconfChannel, property), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kXfconfTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    // A property nobody set is an answer; anything else means xfconf is not
    // there to ask.
    gchar* remote = g_dbus_error_get_remote_error(error);
    reachable = remote != nullptr && std::string_view(remote).starts_with("org.xfce.Xfconf.");
    g_free(remote);
    g_error_free(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (!g_variant_is_of_type(value, type)) {
    g_variant_unref(value);
    return std::nullopt;
  }
  return value;
}

// Xfce's settings daemon hands these to every program as XSETTINGS; one not
// set there leaves GTK's default, sounds on.
std::optional<SoundSettings> FromXfconf(GDBusConnection* bus) {
  if (bus == nullptr) return std::nullopt;
  SoundSettings result;
  bool reachable = true;
  if (auto enabled =
          XfconfProperty(bus, "/Net/EnableEventSounds", G_VARIANT_TYPE_BOOLEAN, reachable)) {
    result.enabled = g_variant_get_boolean(*enabled) != FALSE;
    g_variant_unref(*enabled);
  }
  if (!reachable) return std::nullopt;
  if (auto theme = XfconfProperty(bus, "/Net/SoundThemeName", G_VARIANT_TYPE_STRING, reachable)) {
    const gchar* name = g_variant_get_string(*theme, nullptr);
    if (*name != '\0') result.theme = name;
    g_variant_unref(*theme);
  }
  return result;
}

}  // namespace

SoundSettingsSource SoundSettingsSourceFor(std::string_view current_desktop) {
  for (const auto part : std::views::split(current_desktop, ':')) {
    const std::string_view name(part.begin(), part.end());
    if (SameWord(name, "MATE")) return SoundSettingsSource::Mate;
    if (SameWord(name, "X-Cinnamon") || SameWord(name, "Cinnamon")) {
      return SoundSettingsSource::Cinnamon;
    }
    if (SameWord(name, "XFCE")) return SoundSettingsSource::Xfce;
    if (SameWord(name, "GNOME")) return SoundSettingsSource::Gnome;
  }
  return SoundSettingsSource::Gnome;
}

SoundSettings ReadSoundSettings(GDBusConnection* bus) {
  const gchar* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  std::optional<SoundSettings> settings;
  switch (SoundSettingsSourceFor(desktop == nullptr ? "" : desktop)) {
    case SoundSettingsSource::Mate:
      settings = FromSchema(kMateSchema);
      break;
    case SoundSettingsSource::Cinnamon:
      settings = FromSchema(kCinnamonSchema);
      break;
    case SoundSettingsSource::Xfce:
      settings = FromXfconf(bus);
      break;
    case SoundSettingsSource::Gnome:
      break;
  }
  if (!settings) settings = FromSchema(kGnomeSchema);
  return settings.value_or(SoundSettings{});
}

}  // namespace vesk::notifications
