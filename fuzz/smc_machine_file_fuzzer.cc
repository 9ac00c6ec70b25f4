// The simulated machine's file (machine.json), and one fan change run on
// whatever machine it describes.
//
// Invariants: a file that loads is saved as a text that loads to a machine
// saved as the same text; a refusal says what is wrong. Once
// loaded, the machine takes one fan change through the real Smc on the
// simulated driver (on a virtual clock): the outcome is one line; the driver
// sees writes only of the eight writable keys, and none at all for a
// refusal; and the machine as the change left it saves and loads again, as
// the next run of the tool needs.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "privileged/fan/testing/scripted_clock.h"
#include "privileged/fan/transaction.h"
#include "privileged/smc/smc.h"
#include "privileged/smc/value_codec.h"
#include "sim/simulated_driver.h"
#include "sim/state_file.h"

namespace {

using namespace vesk::smc;
using namespace vesk::smc::sim;

// Saves `machine` and loads it back; the text must then be stable.
void CheckSavesAndLoads(const Machine& machine, const char* when) {
  const std::string text = render_machine(machine);
  auto loaded = parse_machine(text);
  FUZZ_CHECK(loaded.has_value(), std::string(when) + ", the saved machine does not load: " +
                                     loaded.error() + "\n" + text);
  FUZZ_CHECK(render_machine(*loaded) == text,
             std::string(when) + ", saving is not stable:\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  // The last bytes choose the change; the rest is the file.
  const std::uint8_t choice = size > 0 ? data[size - 1] : 0;
  const std::string text(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);

  auto machine = parse_machine(text);
  if (!machine) {
    FUZZ_CHECK(!machine.error().empty(), "a refusal without a message");
    return 0;
  }
  CheckSavesAndLoads(*machine, "as loaded");

  std::vector<std::string> log;
  SimulatedDriver driver(&*machine, [&log](const std::string& line) { log.push_back(line); });
  auto smc = Smc::open(driver);
  if (!smc) {
    FUZZ_CHECK(smc.error().starts_with("stage=open key=AppleSMC"), smc.error());
    return 0;
  }
  const std::int32_t index = static_cast<std::int32_t>(choice % 5) - 1;
  const vesk::fan::FanTarget target =
      (choice & 0x80) ? vesk::fan::FanTarget(vesk::fan::Automatic{})
                      : vesk::fan::FanTarget(vesk::fan::Rpm{500u + (choice & 0x78) * 100u});
  vesk::fan::testing::ScriptedClock clock;
  const vesk::fan::Outcome outcome =
      vesk::fan::perform(**smc, clock, vesk::fan::FanRequest{.index = index, .target = target});
  smc->reset();

  FUZZ_CHECK(!outcome.message.empty() && outcome.message.find('\n') == std::string::npos,
             "the outcome is not one line: " + outcome.message);
  bool wrote = false;
  for (const std::string& line : log) {
    if (!line.starts_with("write ")) continue;
    wrote = true;
    FUZZ_CHECK(is_writable_key(line.substr(6, 4)),
               "a write of a key that is not writable: " + line);
  }
  if (outcome.message.ends_with("; no writes performed")) {
    FUZZ_CHECK(!wrote, "a refusal reached the driver with a write: " + outcome.message);
  }
  CheckSavesAndLoads(*machine, "after a change");
  return 0;
}
