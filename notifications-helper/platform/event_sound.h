// The desktop's event sound for a new message, played by the program itself
// once per run: no notification server plays it reliably (GNOME's
// application interface has no sound; xfce4-notifyd, mako, lxqt and Plasma
// have none; notification-daemon and Cinnamon announce one and play nothing;
// MATE plays only files), so the freedesktop route tells the server not to
// and the program plays it on every route alike.
//
// The sound is the sound theme's "message-new-instant", through libcanberra,
// at most once per object, following the desktop's event-sound switch and
// theme (ReadSoundSettings). A sound that cannot play (no sound device, no
// server) is silently left out: it never fails the run. Main thread only.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_EVENT_SOUND_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_EVENT_SOUND_H_

#include <canberra.h>

#include <chrono>

namespace vesk::notifications {

class EventSound {
 public:
  // The longest the destructor waits for a started sound to end; the
  // theme's message sounds last about a second.
  static constexpr std::chrono::milliseconds kPlayBound{3000};

  EventSound();
  EventSound(const EventSound&) = delete;
  EventSound& operator=(const EventSound&) = delete;
  // Waits for a sound still playing, at most kPlayBound: the sound plays in
  // this process and ends with it. Call it only shortly before the process
  // ends: libcanberra's context is kept to the end (see the source).
  ~EventSound();

  // Starts the sound, without waiting for it; does nothing after the first
  // call.
  void play();

 private:
  bool started_ = false;
  ::ca_context* context_ = nullptr;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_EVENT_SOUND_H_
