/*
 * Virtual time moves only by scripted steps, one taken per now() call, by advance() and by
 * positive sleeps; sleep() records every request, even ones that move nothing.
 */
#include "privileged/fan/testing/scripted_clock.h"

namespace vesk::fan::testing {

double ScriptedClock::now() {
  ++now_calls_;
  if (!steps_.empty()) {
    advance(steps_.front());
    steps_.pop_front();
  }
  return time_;
}

void ScriptedClock::sleep(double seconds) {
  sleeps_.push_back(seconds);
  if (seconds > 0.0) time_ += seconds;
}

void ScriptedClock::advance(double seconds) {
  if (seconds > 0.0) {
    time_ += seconds;
    stepped_ += seconds;
  }
}

void ScriptedClock::script_steps(std::vector<double> steps) {
  steps_.insert(steps_.end(), steps.begin(), steps.end());
}

}  // namespace vesk::fan::testing
