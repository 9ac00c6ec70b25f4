// A session with the SMC driver: the open user-client connection, the
// key-information cache and the diagnostics text of the last failure.
//
// Smc is the fan logic's Device. Every failed driver call, size check,
// encoding or decoding leaves exactly one line of diagnostics text
// ("stage=... key=..."), which number() and write() forget again when they
// start; a key that is not four bytes of 7-bit ASCII fails with no text.
// Only the mode and target keys of fans 0 to 3 are ever written, and nothing
// refused, unencodable or undecodable is ever sent as a write.
//
// The cache holds at most 64 keys and is never invalidated: a key's size and
// type do not change while the machine runs. An Smc borrows its IoKit, which
// must outlive it; it is used from one thread and closes its connection when
// destroyed.
#ifndef VESK_FAN_HELPER_PRIVILEGED_SMC_SMC_H_
#define VESK_FAN_HELPER_PRIVILEGED_SMC_SMC_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/iokit.h"
#include "privileged/fan/device.h"
#include "privileged/smc/smc_params.h"

namespace vesk::smc {

inline constexpr std::size_t kKeyCacheCapacity = 64;

class Smc final : public fan::Device {
 public:
  // Connects to the AppleSMC service through `iokit`. On failure only the
  // diagnostics text comes back and no service or connection is held.
  static std::expected<std::unique_ptr<Smc>, std::string> open(IoKit& iokit);

  Smc(const Smc&) = delete;
  Smc& operator=(const Smc&) = delete;
  ~Smc() override;

  // One round trip with the driver. `stage` and `key` only name the call in
  // the diagnostics text, which replaces last_failure on failure.
  std::optional<SmcParams> call(const SmcParams& request, std::string_view stage,
                                std::string_view key);

  // The key's code and what the driver says about it, from the cache when it
  // is there.
  std::optional<std::pair<std::uint32_t, KeyInfo>> key_info(std::string_view key);

  std::optional<double> number(std::string_view key) override;
  bool write(std::string_view key, double value) override;
  std::optional<std::string> failure() const override { return last_failure_; }

  std::size_t cached_keys() const { return key_cache_.size(); }

 private:
  Smc(IoKit& iokit, IoObject connection) : iokit_(iokit), connection_(connection) {}

  IoKit& iokit_;
  std::optional<std::string> last_failure_;
  std::unordered_map<std::uint32_t, KeyInfo> key_cache_;
  IoObject connection_;
};

}  // namespace vesk::smc

#endif  // VESK_FAN_HELPER_PRIVILEGED_SMC_SMC_H_
