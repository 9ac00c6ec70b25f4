/*
 * Checks the fake's ordering by due time and submission, its stopping rules and its queueing from
 * another thread.
 */
#include "platform/fake/fake_application.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vesk::bluetooth {
namespace {

TEST(FakeApplication, RunsWorkByDueTimeThenBySubmission) {
  FakeApplication application(10.0);
  std::vector<std::string> order;
  application.asyncAfter(2.0, [&] { order.push_back("timer 2"); });
  application.async([&] { order.push_back("now a"); });
  application.asyncAfter(1.0, [&] {
    order.push_back("timer 1 at " + std::to_string(static_cast<int>(application.uptime())));
    application.async([&] { order.push_back("queued by timer 1"); });
  });
  application.async([&] { order.push_back("now b"); });

  // Only the two immediate items are due at 10.0; both timers wait.
  application.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"now a", "now b"}));
  // The clock goes to 11.5: timer 1 runs at 11, and the work it queues, due at 11, runs before the
  // clock stops; timer 2 at 12 waits.
  application.advance(1.5);
  EXPECT_EQ(application.uptime(), 11.5);
  // Reaching 12.0 runs timer 2.
  application.advance(0.5);
  EXPECT_EQ(order, (std::vector<std::string>{"now a", "now b", "timer 1 at 11", "queued by timer 1",
                                             "timer 2"}));
  EXPECT_EQ(application.pendingWork(), 0u);
}

TEST(FakeApplication, RunStopsAtTerminateAndRunForAtItsLimit) {
  FakeApplication application(0.0);
  int late = 0;
  application.asyncAfter(5.0, [&] { application.terminate(); });
  application.asyncAfter(6.0, [&] { ++late; });
  // Nothing falls due by 4.0, so both timers stay queued and the clock is simply moved to the
  // target.
  application.runFor(4.0);
  EXPECT_EQ(application.uptime(), 4.0);
  EXPECT_FALSE(application.terminated());
  // run jumps to 5.0, terminates there and returns before the timer at 6.0.
  application.run();
  EXPECT_EQ(application.terminateCalls(), 1);
  EXPECT_EQ(application.uptime(), 5.0);
  EXPECT_EQ(late, 0);
  // Work after the end still runs when the test asks, so guards can be checked.
  application.advance(1.0);
  EXPECT_EQ(late, 1);
}

TEST(FakeApplication, AcceptsWorkFromAnotherThread) {
  FakeApplication application;
  int ran = 0;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) application.async([&] { ++ran; });
  });
  other.join();
  application.runUntilIdle();
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace vesk::bluetooth
