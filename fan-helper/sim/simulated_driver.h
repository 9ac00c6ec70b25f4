// An AppleSMC driver in software: an IoKit whose one service answers the
// 80-byte SMC records (commands 9, 5 and 6 on selector 2) from a Machine,
// applying the machine's faults as it goes.
//
// Every structure call is reported to the log sink as one line:
//   <command> <key> result=0x<byte> [data=<hex>] [iokit=0x<code>] [length=<n>]
// where data is the value read or the bytes written, iokit appears when the
// call's return code is not 0 and length when the reply is not 80 bytes.
//
// The driver borrows the machine (which must outlive it) and changes it in
// place. A call that changes what the machine keeps from run to run (an
// accepted write, with what it does to other keys, or a fault counting down
// its firings) calls the on-change hook with its log line before the log
// sink: that is where the caller saves the machine, so a process killed at
// any point leaves it as the logged writes left it, as a real SMC would.
// Reads only move lagging values and following fans along; those are kept at
// the next save. Closing the connection calls the on-close hook, where the
// caller saves the machine while the fan helper still holds its lock.
#ifndef VESK_FAN_HELPER_SIM_SIMULATED_DRIVER_H_
#define VESK_FAN_HELPER_SIM_SIMULATED_DRIVER_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/iokit.h"
#include "sim/machine.h"

namespace vesk::smc::sim {

// The bytes a key of `type` and `size` holds for `value` (rounded and
// clamped into the type's range; unknown types read as zeros).
std::vector<std::uint8_t> encode_value(const std::string& type, std::uint32_t size, double value);

// `bytes` read as `type`, or nothing when the type is unknown or the count is
// not the type's size.
std::optional<double> decode_value(const std::string& type, std::span<const std::uint8_t> bytes);

// What a follow fault does on every read: each fan's actual speed moves
// toward its target (manual) or its minimum (automatic). Nothing without one.
void follow_fans(Machine& machine);

class SimulatedDriver final : public IoKit {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  // `machine` null: the machine has no AppleSMC service at all.
  SimulatedDriver(Machine* machine, LogSink log, std::function<void()> on_close = {},
                  LogSink on_change = {});

  std::optional<Matching> service_matching(std::string_view class_name) override;
  IoObject get_matching_service(IoObject main_port, Matching matching) override;
  OpenedConnection service_open(IoObject service, std::uint32_t type) override;
  IoReturn object_release(IoObject object) override;
  IoReturn connect_call_struct_method(IoObject connection, std::uint32_t selector,
                                      std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output,
                                      std::size_t& output_size) override;
  IoReturn service_close(IoObject connection) override;

 private:
  const Fault* unavailable() const;

  static constexpr IoObject kService = 0x2a03;
  static constexpr IoObject kConnection = 0x1d07;

  Machine* machine_;
  LogSink log_;
  std::function<void()> on_close_;
  LogSink on_change_;
  bool open_ = false;
};

}  // namespace vesk::smc::sim

#endif  // VESK_FAN_HELPER_SIM_SIMULATED_DRIVER_H_
