/*
 * Checks SystemClock against the real monotonic clock: the origin set by the first now(), the
 * clamp to zero when the clock reads before the origin, and that sleep() waits at least its
 * duration but returns at once when there is nothing to sleep.
 */
#include "privileged/fan/system_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test-support/has_value.h"

namespace vesk::fan {
namespace {

TEST(FanSystemClockTest, FirstReadingSetsTheOrigin) {
  SystemClock clock;
  EXPECT_FALSE(clock.origin);
  double first = clock.now();
  ASSERT_HAS_VALUE(clock.origin);
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 0.001);
  timespec origin = *clock.origin;
  double second = clock.now();
  EXPECT_GE(second, first);
  EXPECT_EQ(clock.origin->tv_sec, origin.tv_sec);
  EXPECT_EQ(clock.origin->tv_nsec, origin.tv_nsec);
}

TEST(FanSystemClockTest, OriginAfterNowReadsZero) {
  SystemClock clock;
  clock.now();
  ASSERT_HAS_VALUE(clock.origin);
  // Moving the origin an hour ahead makes the elapsed seconds negative, which now() answers with
  // 0.
  clock.origin->tv_sec += 3600;
  EXPECT_EQ(clock.now(), 0.0);
}

TEST(FanSystemClockTest, SleepsAtLeastTheDuration) {
  SystemClock clock;
  double before = clock.now();
  clock.sleep(0.002);
  EXPECT_GE(clock.now() - before, 0.002);
}

TEST(FanSystemClockTest, NothingToSleepReturnsWithoutSleeping) {
  // A bad conversion would sleep for hours (or forever); a generous bound
  // tells that apart from returning at once.
  SystemClock clock;
  double before = clock.now();
  clock.sleep(0.0);
  clock.sleep(-1.0);
  clock.sleep(std::nan(""));
  // Minus infinity is not NaN but is below zero, so it is clamped to 0 like -1.
  clock.sleep(-std::numeric_limits<double>::infinity());
  EXPECT_LT(clock.now() - before, 1.0);
}

}  // namespace
}  // namespace vesk::fan
