#include "privileged/fan/system_clock.h"

#include <cerrno>
#include <cmath>

namespace vesk::fan {
namespace {

#ifdef __APPLE__
constexpr clockid_t kMonotonic = CLOCK_UPTIME_RAW;
#else
constexpr clockid_t kMonotonic = CLOCK_MONOTONIC;
#endif

constexpr long kNanosPerSecond = 1'000'000'000;

// Sleeps are bounded so the conversion to time_t stays defined; the fan
// logic never asks for more than a fraction of a second.
constexpr double kLongestSleep = 86400.0;

}  // namespace

double SystemClock::now() {
  timespec current{};
  (void)clock_gettime(kMonotonic, &current);  // fails only for an unknown clock
  if (!origin) origin = current;
  long long seconds = static_cast<long long>(current.tv_sec) - origin->tv_sec;
  long long nanos = static_cast<long long>(current.tv_nsec) - origin->tv_nsec;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  if (seconds < 0) return 0.0;
  return static_cast<double>(seconds) + static_cast<double>(nanos) / kNanosPerSecond;
}

void SystemClock::sleep(double seconds) {
  if (std::isnan(seconds) || seconds < 0.0) seconds = 0.0;
  if (seconds > kLongestSleep) seconds = kLongestSleep;
  double whole = std::floor(seconds);
  timespec remaining{.tv_sec = static_cast<time_t>(whole),
                     .tv_nsec = static_cast<long>((seconds - whole) * kNanosPerSecond)};
  if (remaining.tv_nsec >= kNanosPerSecond) remaining.tv_nsec = kNanosPerSecond - 1;
  if (remaining.tv_sec == 0 && remaining.tv_nsec == 0) return;
  timespec left{};
  while (nanosleep(&remaining, &left) != 0 && errno == EINTR) remaining = left;
}

}  // namespace vesk::fan
