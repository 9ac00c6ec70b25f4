// vesk-fan-helper's command line through the injected entry, on an in-memory
// SMC: nothing here touches the machine's fans. The lock file lives in a
// directory of its own under the temporary directory, made once per process.
//
// Input: two bytes choose the machine (fans, modes, a refused write, root or
// not, an SMC that cannot be opened); the rest is the arguments, separated by
// NUL bytes (an argument vector cannot hold one).
//
// Invariants: exactly one line; statuses only 0, 2, 3, 4 and 75; status 2
// exactly when the arguments break the grammar (checked here on its own
// terms), and then the usage line and no SMC access at all; statuses 2, 3
// and 75 and every refusal write nothing; every line of a failed or refused
// change ends the way the host reads it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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
  for (int n = 0; n < fans; ++n) {
    // Modes 0 (automatic), 1 (manual), 2 and 3 (held by the system).
    const double mode = (modes >> (2 * n)) & 3;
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
    FUZZ_CHECK(line == vesk::fan::kUsageLine, line);
    FUZZ_CHECK(opens == 0 && device.calls().empty(), "an invalid command line reached the SMC");
    return 0;
  }
  if (!root) {
    FUZZ_CHECK(status == 3 && line == "fan helper requires root; no writes performed", line);
    FUZZ_CHECK(opens == 0, "the SMC was opened without root");
    return 0;
  }
  if (status == 3 || status == 75) {
    FUZZ_CHECK(!wrote, "status " + std::to_string(status) + " after a write");
    if (status == 3) FUZZ_CHECK(line.ends_with("; no writes performed"), line);
    return 0;
  }
  if (status == 0) {
    FUZZ_CHECK(EndsWithAny(line, {" RPM", " returned to automatic"}), line);
    return 0;
  }
  FUZZ_CHECK(EndsWithAny(line, {"; no writes performed", "; rollback=ok",
                                "; rollback=failed; automatic-recovery=ok",
                                "; rollback=failed; automatic-recovery=failed; fan states require "
                                "attention"}),
             line);
  if (line.ends_with("; no writes performed")) FUZZ_CHECK(!wrote, "a refusal wrote: " + line);
  return 0;
}
