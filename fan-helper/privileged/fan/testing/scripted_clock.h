// A virtual clock for tests: time moves only by sleep() and by scripted
// steps, so deadlines are exercised without waiting. Not thread-safe.
#ifndef VESK_FAN_HELPER_PRIVILEGED_FAN_TESTING_SCRIPTED_CLOCK_H_
#define VESK_FAN_HELPER_PRIVILEGED_FAN_TESTING_SCRIPTED_CLOCK_H_

#include <deque>
#include <vector>

#include "privileged/fan/device.h"

namespace vesk::fan::testing {

class ScriptedClock final : public Clock {
 public:
  explicit ScriptedClock(double start = 0.0) : time_(start) {}

  // Moves by the next scripted step, if any, then answers.
  double now() override;
  // Moves by the duration; zero, negative and NaN durations move nothing.
  void sleep(double seconds) override;

  // Moves time forward now (negative steps are ignored: time never goes back).
  void advance(double seconds);
  // The next now() calls each first move time by one of these steps, in order.
  void script_steps(std::vector<double> steps);

  double time() const { return time_; }
  // Every sleep() as asked, in order.
  const std::vector<double>& sleeps() const { return sleeps_; }
  int now_calls() const { return now_calls_; }
  // Total time added by scripted steps and advance(), not by sleeps.
  double stepped() const { return stepped_; }

 private:
  double time_;
  std::deque<double> steps_;
  std::vector<double> sleeps_;
  int now_calls_ = 0;
  double stepped_ = 0.0;
};

}  // namespace vesk::fan::testing

#endif  // VESK_FAN_HELPER_PRIVILEGED_FAN_TESTING_SCRIPTED_CLOCK_H_
