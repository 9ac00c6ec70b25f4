// The desktop's event sound for a new message, played by the program itself
// for notifications that the server shows without one: GNOME's
// application-notification interface has no sound (GNOME 43 to 48).
//
// The sound is the sound theme's "message-new-instant", through libcanberra,
// at most once per object; the person's sound settings of GNOME (event sounds
// off, the chosen theme) are followed when GNOME's schema is installed. A
// sound that cannot play (no sound device, no server) is silently left out:
// it never fails the run. Main thread only.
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
