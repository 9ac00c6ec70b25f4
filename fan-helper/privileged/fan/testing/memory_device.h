// An in-memory SMC for tests: a table of key values, a log of every number()
// and write() call in order, and scripted faults.
//
// Faults, checked in this order by number(): a scripted failure of the key,
// then the next scripted reading of the key, then the table (a key missing
// from the table reads as nothing, without a text). write() is refused when
// the key's writes are scripted to fail; an accepted write reaches the table
// at once, after a lag of further reads of that key, or never. A newer
// accepted write of a key replaces one still pending, as the last command
// wins on the SMC. Not thread-safe.
#ifndef VESK_FAN_HELPER_PRIVILEGED_FAN_TESTING_MEMORY_DEVICE_H_
#define VESK_FAN_HELPER_PRIVILEGED_FAN_TESTING_MEMORY_DEVICE_H_

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "privileged/fan/device.h"

namespace vesk::fan::testing {

class MemoryDevice final : public Device {
 public:
  struct Call {
    enum class Kind { kNumber, kWrite };
    Kind kind;
    std::string key;
    // What number() answered; unused for writes.
    std::optional<double> reading;
    // What write() was asked to write, and whether it was accepted.
    double value = 0.0;
    bool accepted = false;
  };

  // Lag meaning the write is acknowledged but never reaches the table.
  static constexpr int kNever = -1;

  std::optional<double> number(std::string_view key) override;
  bool write(std::string_view key, double value) override;
  std::optional<std::string> failure() const override;

  // The table.
  void set(std::string_view key, double value);
  void erase(std::string_view key);
  std::optional<double> value(std::string_view key) const;

  // One fan's five keys, mode included.
  void set_fan(unsigned index, double actual, double min, double max, double target, double mode);

  // Every further read of `key` fails, leaving `text` as the failure text.
  void fail_reads(std::string_view key, std::optional<std::string> text = std::nullopt);
  // The next `count` reads of `key` fail, then reads succeed again.
  void fail_next_reads(std::string_view key, int count,
                       std::optional<std::string> text = std::nullopt);
  // Further writes of `key` are refused, leaving `text` as the failure text.
  void refuse_writes(std::string_view key, std::optional<std::string> text = std::nullopt);
  // The next reads of `key` answer these readings (nothing = a failed read
  // without text), one per read, before the table answers again.
  void script_readings(std::string_view key, std::vector<std::optional<double>> readings);
  // Accepted writes of `key` reach the table after `reads` further reads of
  // it (0: at once), or never with kNever.
  void lag_writes(std::string_view key, int reads);
  // Called after every accepted write, e.g. to make a mode flip.
  void on_write(std::function<void(MemoryDevice&, std::string_view key, double value)> hook);

  const std::vector<Call>& calls() const { return calls_; }
  // The log as text, one entry per call: "read F0Md" or "write F0Md=1".
  std::vector<std::string> trace() const;
  // Only the writes: "F0Md=1".
  std::vector<std::string> writes() const;
  int failure_queries() const { return failure_queries_; }
  void clear_log();

 private:
  struct Pending {
    double value = 0.0;
    int reads_left = 0;
  };
  struct ReadFault {
    int remaining = 0;  // < 0: every read
    std::optional<std::string> text;
  };

  std::map<std::string, double, std::less<>> table_;
  std::map<std::string, ReadFault, std::less<>> read_faults_;
  std::map<std::string, std::optional<std::string>, std::less<>> write_refusals_;
  std::map<std::string, std::deque<std::optional<double>>, std::less<>> scripted_;
  std::map<std::string, int, std::less<>> lags_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::function<void(MemoryDevice&, std::string_view, double)> on_write_;
  std::optional<std::string> failure_;
  std::vector<Call> calls_;
  mutable int failure_queries_ = 0;
};

}  // namespace vesk::fan::testing

#endif  // VESK_FAN_HELPER_PRIVILEGED_FAN_TESTING_MEMORY_DEVICE_H_
