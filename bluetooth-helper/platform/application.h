// The application object and its main queue.
//
// Everything of the registration helper runs on the main thread: the event
// loop, every platform callback, the timers and every output line. The main
// queue is the one way onto that thread: work submitted with async() runs
// there in order of submission once the loop runs; asyncAfter() runs work
// there once a delay on the monotonic clock has passed. Only async() may be
// called from another thread (the input watch); everything else is called on
// the main thread.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_APPLICATION_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_APPLICATION_H_

#include <functional>

namespace vesk::bluetooth {

class Application {
 public:
  virtual ~Application() = default;

  // Accessory activation policy: no Dock icon, no menu bar.
  virtual void setAccessoryPolicy() = 0;

  // Brings the application to the front, ignoring other applications.
  virtual void activate() = 0;

  // Runs the event loop and the main queue until terminate(). The real
  // application ends the process from terminate() and never returns from here;
  // a fake returns once terminated or out of work.
  virtual void run() = 0;

  // Runs the event loop and the main queue for at most `seconds`, then returns
  // (unless terminate() ended the process first).
  virtual void runFor(double seconds) = 0;

  // Ends the process with exit status 0. Callers must not rely on it not
  // returning: a fake records the call and returns.
  virtual void terminate() = 0;

  // Queues `work` on the main queue. Safe from any thread.
  virtual void async(std::function<void()> work) = 0;

  // Queues `work` on the main queue `seconds` from now, on the monotonic clock.
  // Not cancellable: work that must not outlive an object holds it weakly.
  virtual void asyncAfter(double seconds, std::function<void()> work) = 0;

  // Seconds since boot, never going back.
  virtual double uptime() = 0;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_APPLICATION_H_
