// The fan logic's only ways out of the process: SMC keys as numbers, and time.
//
// Everything under privileged/fan is written against these two interfaces
// alone, so the whole transaction runs unchanged against the real SMC
// (privileged/smc), the simulated machine, or an in-memory device and a
// scripted clock in tests. Both are used from one thread and are borrowed,
// never owned, by the fan logic.
#ifndef VESK_FAN_HELPER_PRIVILEGED_FAN_DEVICE_H_
#define VESK_FAN_HELPER_PRIVILEGED_FAN_DEVICE_H_

#include <optional>
#include <string>
#include <string_view>

namespace vesk::fan {

// An SMC as the fan logic sees it. Keys are four-character SMC keys ("F0Md").
class Device {
 public:
  virtual ~Device() = default;

  // The key's current value, or nothing when it cannot be read. Forgets the
  // previous failure text first; may leave a new one.
  virtual std::optional<double> number(std::string_view key) = 0;

  // True when the device accepted the write. Forgets the previous failure
  // text first; may leave a new one.
  virtual bool write(std::string_view key, double value) = 0;

  // A copy of the diagnostics text of the most recent number() or write(), or
  // nothing when that call succeeded or failed without one. Changes nothing.
  virtual std::optional<std::string> failure() const = 0;
};

// Elapsed time since an origin of the clock's own choosing.
class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since the origin; never decreases.
  virtual double now() = 0;

  // Returns after at least `seconds`; zero, negative or NaN returns at once.
  virtual void sleep(double seconds) = 0;
};

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_PRIVILEGED_FAN_DEVICE_H_
