// vesk-fan-helper's command line through the injected entry, on an in-memory
// SMC: nothing here touches the machine's fans. The lock file lives in a
// directory of its own under the temporary directory, made once per process.
//
// Input: two bytes choose the machine (fans, modes, a refused write, root or
// not, an SMC that cannot be opened); the rest is the arguments, separated by
// NUL bytes (an argument vector cannot hold one).
//
// The verdict is this target's own: the grammar, and what a change on the
// machine the input chose must come to, are modelled here. Invariants:
// exactly one line; statuses only 0, 2, 3, 4 and 75; status 2 exactly when
// the arguments break the grammar, and then the usage line and no SMC access
// at all; without root the root line and no SMC; an SMC that cannot be
// opened, no fans, a missing fan, a fan the system holds: each its own line,
// status 3 or 4 and no write; otherwise, unless a write is refused, status 0
// with the line naming the fans and the target clamped into their common
// range, after exactly the writes the change needs in the fixed order; and
// every line of a failed change ends the way the host reads it.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "entry.h"
#include "fuzz_input.h"
#include "privileged/fan/testing/memory_device.h"

namespace {

using vesk::fan::Device;
using vesk::fan::testing::MemoryDevice;

// The arguments as the grammar defines them, written independently of the
// entry's parser.
bool ValidCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.size() != 4 || arguments[0] != "privileged-helper" || arguments[1] != "fan") {
    return false;
  }
  const std::string& index = arguments[2];
  if (index != "-1" && index != "0" && index != "1" && index != "2" && index != "3") return false;
  const std::string& target = arguments[3];
  if (target == "auto") return true;
  if (target.size() < 3 || target.size() > 5 || target[0] == '0') return false;
  for (char c : target) {
    if (c < '0' || c > '9') return false;
  }
  const long rpm = std::stol(target);
  return rpm >= 500 && rpm <= 20000;
}

constexpr char kUsage[] = "usage: privileged-helper fan <-1|0|1|2|3> <auto|500-20000>";

// The fans of the machine the input chose.
struct ModelFan {
  int index;
  double min;
  double max;
  int mode;
};

// What a change of `fans` to `target` (nothing: automatic) must print and
// write, when no write is refused; `writes` stays empty for a refusal.
struct Expected {
  int status;
  std::string line;
  std::vector<std::string> writes;
};

Expected Model(const std::vector<ModelFan>& fans, int index, std::optional<long> target) {
  const std::string refused = "; no writes performed";
  if (fans.empty()) return {4, "incomplete fan data" + refused, {}};
  std::vector<ModelFan> selected;
  for (const ModelFan& fan : fans) {
    if (index == -1 || fan.index == index) selected.push_back(fan);
  }
  if (selected.empty()) return {4, "fan index does not exist" + refused, {}};
  for (const ModelFan& fan : selected) {
    if (fan.mode >= 2) return {4, "system-managed or unknown fan mode" + refused, {}};
  }
  const std::string label = index == -1 ? "all fans" : "fan " + std::to_string(index);
  Expected expected{0, {}, {}};
  if (!target) {
    for (const ModelFan& fan : selected) {
      if (fan.mode == 1) expected.writes.push_back("F" + std::to_string(fan.index) + "Md=0");
    }
    expected.line = label + " returned to automatic";
    return expected;
  }
  double lo = 500;
  double hi = 1e9;
  for (const ModelFan& fan : selected) {
    lo = std::max(lo, fan.min);
    hi = std::min(hi, fan.max);
  }
  if (lo > hi) return {4, "no common fan RPM range" + refused, {}};
  const long applied = static_cast<long>(std::clamp(static_cast<double>(*target), lo, hi));
  for (const ModelFan& fan : selected) {
    const std::string n = std::to_string(fan.index);
    if (fan.mode != 1) expected.writes.push_back("F" + n + "Md=1");
    expected.writes.push_back("F" + n + "Tg=" + std::to_string(applied));
  }
  expected.line = label + " target applied: " + std::to_string(applied) + " RPM";
  return expected;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + " ";
  return text;
}

bool EndsWithAny(const std::string& text, std::initializer_list<std::string_view> endings) {
  for (std::string_view ending : endings) {
    if (text.ends_with(ending)) return true;
  }
  return false;
}

// The device as the entry sees it: the run's memory device, lent out.
class LentDevice final : public Device {
 public:
  explicit LentDevice(MemoryDevice& device) : device_(device) {}
  std::optional<double> number(std::string_view key) override { return device_.number(key); }
  bool write(std::string_view key, double value) override { return device_.write(key, value); }
  std::optional<std::string> failure() const override { return device_.failure(); }

 private:
  MemoryDevice& device_;
};

// Made on first use and removed when the process exits. Never destroyed
// before that removal, so the exit handler can still read it.
const std::string& LockDirectory() {
  static const std::string* directory = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vesk-fuzz-lock-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make the lock directory");
    std::atexit([] { std::filesystem::remove_all(LockDirectory()); });
    return new std::string(pattern);
  }();
  return *directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  const std::uint8_t machine = input.byte();
  const std::uint8_t modes = input.byte();
  std::vector<std::string> arguments;
  if (!input.empty()) {
    const std::string rest = input.rest();
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = rest.find('\0', start);
      arguments.push_back(rest.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  MemoryDevice device;
  const int fans = machine % 5;
  device.set("FNum", fans);
  std::vector<ModelFan> model;
  for (int n = 0; n < fans; ++n) {
    // Modes 0 (automatic), 1 (manual), 2 and 3 (held by the system).
    const int mode = (modes >> (2 * n)) & 3;
    model.push_back({n, 1200.0 + 100 * n, 6000, mode});
    device.set_fan(static_cast<unsigned>(n), 1800, 1200 + 100 * n, 6000, 1800, mode);
  }
  if (machine & 0x08)
    device.refuse_writes("F0Tg", "stage=write key=F0Tg iokit=0x00000000 smcResult=0x82");
  const bool root = (machine & 0x10) == 0;
  const bool smc_missing = (machine & 0x20) != 0;
  int opens = 0;

  std::ostringstream out;
  vesk::fan::HelperSystem system{
      .lock_path = LockDirectory() + "/io.vesk.fan.lock",
      .effective_user_id = root ? 0u : 501u,
      .open_smc = [&]() -> std::expected<std::unique_ptr<Device>, std::string> {
        ++opens;
        if (smc_missing) return std::unexpected(std::string("stage=open key=AppleSMC"));
        return std::make_unique<LentDevice>(device);
      },
      // Only read when open_smc is unset; empty keeps the run off /sys regardless.
      .sysfs_root = {},
      .out = &out};
  const int status = vesk::fan::main_with(arguments, system);
  const std::string printed = out.str();

  FUZZ_CHECK(status == 0 || status == 2 || status == 3 || status == 4 || status == 75,
             "status " + std::to_string(status));
  FUZZ_CHECK(!printed.empty() && printed.find('\n') == printed.size() - 1,
             "not exactly one line: " + printed);
  const std::string line = printed.substr(0, printed.size() - 1);
  const bool wrote = !device.writes().empty();

  const bool valid = ValidCommandLine(arguments);
  FUZZ_CHECK((status == 2) == !valid, "status " + std::to_string(status) + " for " +
                                          (valid ? "a valid" : "an invalid") + " command line");
  if (!valid) {
    FUZZ_CHECK(line == kUsage, line);
    FUZZ_CHECK(opens == 0 && device.calls().empty(), "an invalid command line reached the SMC");
    return 0;
  }
  if (!root) {
    FUZZ_CHECK(status == 3 && line == "fan helper requires root; no writes performed", line);
    FUZZ_CHECK(opens == 0, "the SMC was opened without root");
    return 0;
  }
  if (smc_missing) {
    FUZZ_CHECK(status == 3 && line == "stage=open key=AppleSMC; no writes performed", line);
    FUZZ_CHECK(!wrote, "a write without an SMC");
    return 0;
  }
  // The lock lives in a directory of this process: it is free and root-only
  // when the fuzzer runs as root, and otherwise the line says why not.
  if (::geteuid() != 0) {
    FUZZ_CHECK((status == 3 || status == 75) && !wrote, line);
    return 0;
  }

  const std::optional<long> target =
      arguments[3] == "auto" ? std::nullopt : std::optional<long>(std::stol(arguments[3]));
  const Expected expected = Model(model, std::stoi(arguments[2]), target);
  const bool target_refused =
      (machine & 0x08) != 0 && std::ranges::any_of(expected.writes, [](const std::string& w) {
        return w.starts_with("F0Tg=");
      });
  if (!target_refused) {
    FUZZ_CHECK(status == expected.status && line == expected.line,
               "got status " + std::to_string(status) + " \"" + line + "\", expected status " +
                   std::to_string(expected.status) + " \"" + expected.line + "\"");
    FUZZ_CHECK(device.writes() == expected.writes,
               "wrote " + Joined(device.writes()) + "instead of " + Joined(expected.writes));
    return 0;
  }
  FUZZ_CHECK(status == 4, "status " + std::to_string(status) + " after a refused write: " + line);
  FUZZ_CHECK(EndsWithAny(line, {"; no writes performed", "; rollback=ok",
                                "; rollback=failed; automatic-recovery=ok",
                                "; rollback=failed; automatic-recovery=failed; fan states require "
                                "attention"}),
             line);
  if (line.ends_with("; no writes performed")) FUZZ_CHECK(!wrote, "a refusal wrote: " + line);
  return 0;
}
