/*
 * Keeps queued work as items with a due time and a sequence number under one mutex. runNext runs
 * one item at a time: the earliest due, with sequence breaking ties, moving the clock up to it.
 * The public run methods loop on runNext up to a limit, then move the clock to their target.
 */
#include "platform/fake/fake_application.h"

#include <algorithm>
#include <limits>

namespace vesk::bluetooth {

void FakeApplication::async(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back({now_, sequence_++, std::move(work)});
}

void FakeApplication::asyncAfter(double seconds, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Negative delays count as zero, so no item is ever due before the clock.
  queue_.push_back({now_ + std::max(seconds, 0.0), sequence_++, std::move(work)});
}

std::size_t FakeApplication::pendingWork() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool FakeApplication::runNext(double limit) {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    auto earliest =
        std::min_element(queue_.begin(), queue_.end(), [](const Item& a, const Item& b) {
          return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
    if (earliest == queue_.end() || earliest->due > limit) return false;
    now_ = std::max(now_, earliest->due);
    work = std::move(earliest->work);
    queue_.erase(earliest);
  }
  // Run outside the lock so the work can call async itself without locking mutex_ a second time.
  work();
  return true;
}

void FakeApplication::moveClockTo(double time) {
  std::lock_guard lock(mutex_);
  now_ = std::max(now_, time);
}

void FakeApplication::runUntilIdle() {
  while (runNext(now_)) {
  }
}

void FakeApplication::advance(double seconds) {
  const double target = now_ + seconds;
  while (runNext(target)) {
  }
  moveClockTo(target);
}

void FakeApplication::run() {
  while (!terminated() && runNext(std::numeric_limits<double>::infinity())) {
  }
}

void FakeApplication::runFor(double seconds) {
  const double target = now_ + seconds;
  while (!terminated() && runNext(target)) {
  }
  if (!terminated()) moveClockTo(target);
}

}  // namespace vesk::bluetooth
