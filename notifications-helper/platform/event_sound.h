// The desktop's event sound for a new message, played by the program itself
// once per run: no notification server plays it reliably (GNOME's
// application interface has no sound; xfce4-notifyd, mako, lxqt and Plasma
// have none; notification-daemon and Cinnamon announce one and play nothing;
// MATE plays only files), so the freedesktop route tells the server not to
// and the program plays it on every route alike.
//
// The sound is the sound theme's "message-new-instant", through libcanberra,
// following the desktop's event-sound switch and theme (ReadSoundSettings).
// A sound that cannot play (no sound device, no server) is silently left out:
// it never fails the run.
//
// The sound plays on a thread of its own: libcanberra's PulseAudio driver
// can block for PulseAudio's 30 s timeout against a sound server that
// accepts and never answers, and that must delay neither the run nor its
// end beyond kPlayBound. The thread also takes GLib's shared session bus
// connection before the settings are read (GSettings' dconf backend uses
// it), so that the bus going away never ends the process by a signal.
//
// play() and the destructor: main thread only.
#ifndef VESK_NOTIFICATIONS_HELPER_PLATFORM_EVENT_SOUND_H_
#define VESK_NOTIFICATIONS_HELPER_PLATFORM_EVENT_SOUND_H_

#include <chrono>
#include <memory>
#include <thread>

namespace vesk::notifications {

class EventSound {
 public:
  // The longest the destructor waits for a started sound to end. The
  // theme's message sounds last about a second, and starting one takes
  // moments; under AddressSanitizer starting one took 2.5 to 2.9 s (the
  // bound also covers what the start has not done by the word).
  static constexpr std::chrono::milliseconds kPlayBound{5000};

  EventSound();
  EventSound(const EventSound&) = delete;
  EventSound& operator=(const EventSound&) = delete;
  // Waits for a sound still playing, at most kPlayBound: the sound plays in
  // this process and ends with it. A sound still playing then is left to its
  // thread, and LeftPlaying() answers true from then on. Call it only shortly
  // before the process ends: libcanberra's context is kept to the end (see
  // the source).
  ~EventSound();

  // Starts the sound and returns at once; does nothing after the first call.
  void play();

  // Whether a sound was left playing inside libcanberra: the process must
  // then end without its exit handlers (which would unload code and free
  // state under that thread), by _exit after flushing its streams.
  static bool LeftPlaying();

 private:
  struct Player;
  std::shared_ptr<Player> player_;
  std::thread thread_;
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_PLATFORM_EVENT_SOUND_H_
