/*
 * number() first advances any lagging write of the key, then answers from a read fault, a scripted
 * reading or the table, in that order. write() either records a refusal or applies the value at
 * once, after a lag, or never. Both log every call, refused writes included, and set the text that
 * failure() returns until the next call.
 */
#include "privileged/fan/testing/memory_device.h"

#include <fmt/format.h>

#include <utility>

#include "privileged/fan/fan.h"

namespace vesk::fan::testing {

std::optional<double> MemoryDevice::number(std::string_view key) {
  // Cleared on each call, so failure() describes only the latest number() or write().
  failure_.reset();
  std::optional<double> reading;
  // Every read of the key counts toward a pending write, even one that a fault or a script
  // answers. With a lag of 2, reads one and two still see the old value and read three sees the
  // new one.
  if (auto pending = pending_.find(key); pending != pending_.end()) {
    if (pending->second.reads_left == 0) {
      table_.insert_or_assign(std::string(key), pending->second.value);
      pending_.erase(pending);
    } else if (pending->second.reads_left > 0) {
      --pending->second.reads_left;
    }
  }
  auto fault = read_faults_.find(key);
  auto script = scripted_.find(key);
  // A remaining count of -1 never runs out; a positive count falls to 0, after which the fault
  // stays but no longer fires.
  if (fault != read_faults_.end() && fault->second.remaining != 0) {
    failure_ = fault->second.text;
    if (fault->second.remaining > 0) --fault->second.remaining;
  } else if (script != scripted_.end() && !script->second.empty()) {
    reading = script->second.front();
    script->second.pop_front();
  } else if (auto found = table_.find(key); found != table_.end()) {
    reading = found->second;
  }
  calls_.push_back(Call{.kind = Call::Kind::kNumber, .key = std::string(key), .reading = reading});
  return reading;
}

bool MemoryDevice::write(std::string_view key, double value) {
  failure_.reset();
  bool accepted = true;
  if (auto refusal = write_refusals_.find(key); refusal != write_refusals_.end()) {
    failure_ = refusal->second;
    accepted = false;
  }
  // Logged before the refusal returns, so writes() and trace() also list refused writes.
  calls_.push_back(Call{.kind = Call::Kind::kWrite,
                        .key = std::string(key),
                        .reading = std::nullopt,
                        .value = value,
                        .accepted = accepted});
  if (!accepted) return false;
  auto lag = lags_.find(key);
  // An immediate write drops any pending one, so an older lagged write cannot land later over it.
  if (lag == lags_.end() || lag->second == 0) {
    pending_.erase(std::string(key));
    table_.insert_or_assign(std::string(key), value);
  } else if (lag->second == kNever) {
    pending_.erase(std::string(key));
  } else {
    pending_.insert_or_assign(std::string(key), Pending{.value = value, .reads_left = lag->second});
  }
  // Runs after the table is updated, so the hook can read or override the new value.
  if (on_write_) on_write_(*this, key, value);
  return true;
}

std::optional<std::string> MemoryDevice::failure() const {
  ++failure_queries_;
  return failure_;
}

void MemoryDevice::set(std::string_view key, double value) {
  table_.insert_or_assign(std::string(key), value);
}

void MemoryDevice::erase(std::string_view key) {
  if (auto found = table_.find(key); found != table_.end()) table_.erase(found);
}

std::optional<double> MemoryDevice::value(std::string_view key) const {
  if (auto found = table_.find(key); found != table_.end()) return found->second;
  return std::nullopt;
}

void MemoryDevice::set_fan(unsigned index, double actual, double min, double max, double target,
                           double mode) {
  set(actual_key(index), actual);
  set(min_key(index), min);
  set(max_key(index), max);
  set(target_key(index), target);
  set(mode_key(index), mode);
}

void MemoryDevice::fail_reads(std::string_view key, std::optional<std::string> text) {
  read_faults_.insert_or_assign(std::string(key),
                                ReadFault{.remaining = -1, .text = std::move(text)});
}

void MemoryDevice::fail_next_reads(std::string_view key, int count,
                                   std::optional<std::string> text) {
  read_faults_.insert_or_assign(std::string(key),
                                ReadFault{.remaining = count, .text = std::move(text)});
}

void MemoryDevice::refuse_writes(std::string_view key, std::optional<std::string> text) {
  write_refusals_.insert_or_assign(std::string(key), std::move(text));
}

void MemoryDevice::script_readings(std::string_view key,
                                   std::vector<std::optional<double>> readings) {
  auto& queue = scripted_[std::string(key)];
  queue.insert(queue.end(), readings.begin(), readings.end());
}

void MemoryDevice::lag_writes(std::string_view key, int reads) {
  // Only later writes use the new lag; a write already pending keeps its count.
  lags_.insert_or_assign(std::string(key), reads);
}

void MemoryDevice::on_write(
    std::function<void(MemoryDevice&, std::string_view key, double value)> hook) {
  on_write_ = std::move(hook);
}

std::vector<std::string> MemoryDevice::trace() const {
  std::vector<std::string> lines;
  lines.reserve(calls_.size());
  for (const Call& call : calls_) {
    lines.push_back(call.kind == Call::Kind::kNumber
                        ? fmt::format("read {}", call.key)
                        : fmt::format("write {}={}", call.key, call.value));
  }
  return lines;
}

std::vector<std::string> MemoryDevice::writes() const {
  std::vector<std::string> lines;
  for (const Call& call : calls_) {
    if (call.kind == Call::Kind::kWrite)
      lines.push_back(fmt::format("{}={}", call.key, call.value));
  }
  return lines;
}

void MemoryDevice::clear_log() {
  // Keeps the table, the faults and the last failure text, so a test can arrange state, clear the
  // log and still see that text.
  calls_.clear();
  failure_queries_ = 0;
}

}  // namespace vesk::fan::testing
