// An Application on a virtual clock, for tests.
//
// Nothing runs by itself: runUntilIdle() runs the work that is due now, and
// advance() moves the clock forward, running every piece of work that falls
// due on the way in order of its due time (and of submission for equal
// times). terminate() is recorded and returns; work keeps running afterwards
// so tests can check that late work does nothing, but run() and runFor()
// return once terminated. async() is safe from any thread.
#ifndef VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_APPLICATION_H_
#define VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_APPLICATION_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/application.h"

namespace vesk::bluetooth {

class FakeApplication : public Application {
 public:
  explicit FakeApplication(double start = 1000.0) : now_(start) {}

  void setAccessoryPolicy() override { ++accessoryPolicyCalls_; }
  void activate() override { ++activateCalls_; }
  // Runs due work and every later timer, advancing the clock, until
  // terminated or out of work.
  void run() override;
  void runFor(double seconds) override;
  void terminate() override { ++terminateCalls_; }
  void async(std::function<void()> work) override;
  void asyncAfter(double seconds, std::function<void()> work) override;
  double uptime() override { return now_; }

  // Runs work due at the current time, including work it queues.
  void runUntilIdle();
  // Moves the clock `seconds` forward, running what falls due on the way.
  void advance(double seconds);

  int accessoryPolicyCalls() const { return accessoryPolicyCalls_; }
  int activateCalls() const { return activateCalls_; }
  int terminateCalls() const { return terminateCalls_; }
  bool terminated() const { return terminateCalls_ > 0; }
  std::size_t pendingWork() const;

 private:
  struct Item {
    double due;
    std::uint64_t sequence;
    std::function<void()> work;
  };

  // Runs the earliest item due at or before `limit`; false when there is none.
  bool runNext(double limit);
  void moveClockTo(double time);

  mutable std::mutex mutex_;  // guards queue_, sequence_ and writes of now_
  std::vector<Item> queue_;
  std::uint64_t sequence_ = 0;
  double now_;
  int accessoryPolicyCalls_ = 0;
  int activateCalls_ = 0;
  int terminateCalls_ = 0;
};

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_PLATFORM_FAKE_FAKE_APPLICATION_H_
