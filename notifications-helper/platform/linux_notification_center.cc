#include "platform/linux_notification_center.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "platform/event_sound.h"
#include "platform/freedesktop_notifications.h"
#include "platform/gtk_application_notifications.h"
#include "platform/session_bus.h"
#include "platform/system_notification_center.h"

namespace vesk::notifications {
namespace {

// A server may answer only once it has laid out the popup: MATE took 8 s for
// a 2048-character body of Indic conjuncts on a quiet core, and over 60 s
// under three busy loops on its core. This bound is only against a wedged
// server, so it is far above any working answer, and above the 25 s that GLib
// and libdbus give a call by default. A wedged server costs it once: the
// first timeout ends the run.
constexpr gint kCallTimeoutMs = 120000;
// Starting an activatable server and its first answer, together: long enough
// for a slow desktop session to start one, and shorter than the bus's own
// activation timeout (25 s by default), which would otherwise be the bound.
// A server the bus starts after this still starts; this run just did not
// count on it.
constexpr gint kActivationTimeoutMs = 12000;

}  // namespace

class LinuxNotificationCenter::Routes {
 public:
  Routes() : application_(bus_, kCallTimeoutMs), freedesktop_(bus_, kCallTimeoutMs) {}

  bool ServerReachable() {
    if (!bus_.Connect()) return false;
    if (application_.Offered().value_or(false)) return true;
    auto running = freedesktop_.Running();
    if (!running) return false;
    if (*running) return true;

    auto activatable = bus_.ActivatableNames();
    if (!activatable || !activatable->contains(FreedesktopNotifications::kName)) return false;
    // Starting the server is the only way to learn that it can run.
    return freedesktop_.Start(kActivationTimeoutMs).has_value();
  }

  std::optional<NotificationError> Notify(const NotificationRequest& request) {
    if (auto connected = bus_.Connect(); !connected) return connected.error();
    if (route_ == Route::Undecided && !application_.Offered().value_or(false)) {
      route_ = Route::Freedesktop;
    }
    if (route_ != Route::Freedesktop) {
      auto added = application_.Add(request);
      if (added) {
        route_ = Route::Application;
        Sound(request);
        return std::nullopt;
      }
      // Only the first request can meet a refusal of the id: the answer is
      // the same for the whole run.
      if (route_ == Route::Application ||
          !GtkApplicationNotifications::IsUnknownApplication(added.error())) {
        return added.error();
      }
      route_ = Route::Freedesktop;
    }
    if (auto shown = freedesktop_.Notify(request); !shown) return shown.error();
    Sound(request);
    return std::nullopt;
  }

 private:
  // Which interface this run's notifications go to: GNOME's application
  // interface while it accepts the helper's id, else the freedesktop one.
  // Decided by the server's answer to the first request, never by looking
  // for desktop entries, which only the server can see as it does.
  enum class Route { Undecided, Application, Freedesktop };

  // One sound for the run, once a notification is shown, as a desktop gives
  // one for a burst of its own notifications.
  void Sound(const NotificationRequest& request) {
    if (request.content.sound == NotificationSound::Default) sound_.play();
  }

  // Destroyed last: a sound still playing holds the program at most its
  // bound, after the connection is closed.
  EventSound sound_;
  SessionBus bus_;
  GtkApplicationNotifications application_;
  FreedesktopNotifications freedesktop_;
  Route route_ = Route::Undecided;
};

LinuxNotificationCenter::LinuxNotificationCenter() : routes_(std::make_unique<Routes>()) {}

LinuxNotificationCenter::~LinuxNotificationCenter() = default;

void LinuxNotificationCenter::requestAuthorization(AuthorizationOptions,
                                                   AuthorizationCompletion completion) {
  // There is nobody to ask: a reachable server is the permission.
  completion(routes_->ServerReachable(), std::nullopt);
}

void LinuxNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
  NotificationSettings settings;
  settings.authorizationStatus =
      routes_->ServerReachable() ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
  completion(settings);
}

void LinuxNotificationCenter::addNotificationRequest(const NotificationRequest& request,
                                                     AddCompletion completion) {
  completion(routes_->Notify(request));
}

std::unique_ptr<NotificationCenter> makeSystemNotificationCenter() {
  return std::make_unique<LinuxNotificationCenter>();
}

int finishSystemNotificationCenter(std::unique_ptr<NotificationCenter> center, int status) {
  center.reset();
  if (EventSound::LeftPlaying()) {
    // Its thread is inside libcanberra (a sound server that never answers):
    // exit handlers would unload and free under it.
    (void)std::fflush(nullptr);
    _exit(status);
  }
  return status;
}

}  // namespace vesk::notifications
