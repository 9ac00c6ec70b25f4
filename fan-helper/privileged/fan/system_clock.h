// The real Clock: the system's monotonic clock (on macOS the uptime clock,
// which stands still while the machine sleeps, so a sleep of the machine does
// not count against a transaction's deadlines).
#ifndef VESK_FAN_HELPER_PRIVILEGED_FAN_SYSTEM_CLOCK_H_
#define VESK_FAN_HELPER_PRIVILEGED_FAN_SYSTEM_CLOCK_H_

#include <time.h>

#include <optional>

#include "privileged/fan/device.h"

namespace vesk::fan {

// Not thread-safe: the origin is set by the first now() without locking.
class SystemClock final : public Clock {
 public:
  // Seconds since the first call; the first call sets the origin and returns
  // about 0. Returns 0 if the system clock ever reads before the origin.
  double now() override;

  // Sleeps the whole time even when signals interrupt it. Negative and NaN
  // durations return at once.
  void sleep(double seconds) override;

  // Unset until the first now().
  std::optional<timespec> origin;
};

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_PRIVILEGED_FAN_SYSTEM_CLOCK_H_
