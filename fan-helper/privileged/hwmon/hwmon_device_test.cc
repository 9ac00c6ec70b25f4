/*
 * Tests the hwmon Device against fake sysfs trees built in each kernel's shape, with a DriverTree
 * that both lays out the files and plays the driver's part on writes: applesmc's manual bit,
 * pwmN_enable, and macsmc_hwmon's target with its hidden mode and own flag. Each test first calls
 * machine(), which replaces the FakeFiles and the DriverTree together. run() then opens a fresh
 * device through open_device() over a Borrowed view of those same files and drives it with
 * perform(), so state carries from run to run only through the files. Checks compare the Outcome
 * line, the writes since the last new_writes() call, and the fake driver's own view of each fan.
 */
#include "privileged/hwmon/hwmon_device.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "privileged/fan/testing/scripted_clock.h"
#include "privileged/fan/transaction.h"
#include "privileged/hwmon/testing/fake_files.h"
#include "test-support/has_value.h"

namespace vesk::fan {
// Failures show the line itself.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.success ? "success: " : "failure: ") << outcome.message;
}
}  // namespace vesk::fan

namespace vesk::fan::hwmon {
namespace {

using fan::testing::ScriptedClock;
using testing::FakeFiles;
using ::testing::IsEmpty;

// Parses a whole decimal number with at most one trailing newline: "2400\n" gives 2400, while
// "24x" parses 24 but leaves bytes over and so gives nothing, as do "fast", "" and "2400\n\n".
std::optional<long long> whole(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sysfs shapes the kernels give, each at its real paths.
enum class Shape {
  kApplesmc,       // Intel, up to Linux 7.2
  kApplesmcT2,     // T2 Macs, the T2 distributions' ACPI applesmc
  kApplesmcHwmon,  // Intel, Linux 7.3 and later
  kMacsmc,         // Apple Silicon
  kMacsmcAcpi,     // T2 Macs whose kernel serves the SMC through macsmc over ACPI
};

// Names each shape for SCOPED_TRACE, so a failing loop iteration shows which sysfs shape it ran
// on; the "?" is reached only by a value outside the enum.
const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::kApplesmc:
      return "applesmc up to 7.2";
    case Shape::kApplesmcT2:
      return "applesmc on the T2 ACPI node";
    case Shape::kApplesmcHwmon:
      return "applesmc on hwmon from 7.3";
    case Shape::kMacsmc:
      return "macsmc_hwmon on Apple Silicon";
    case Shape::kMacsmcAcpi:
      return "macsmc_hwmon over ACPI";
  }
  return "?";
}

// Every path here is relative to the sysfs root, because FakeFiles is keyed that way and
// open_device() is given "/sys" only to name the tree in diagnostics.
constexpr const char* kPlatform = "devices/platform/applesmc.768";
constexpr const char* kAcpiNode = "devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/APP0001:00";
// The module parameter that decides whether macsmc_hwmon fans can be driven: machines put "Y", and
// the fan_control test puts "N" to make the open fail.
constexpr const char* kFanControl = "module/macsmc_hwmon/parameters/fan_control";

// A hwmon class device at `real`, with the link class/hwmon/hwmonN to it and
// the files every such device has.
void class_device(FakeFiles& files, unsigned number, const std::string& real,
                  std::optional<std::string> name, const std::string& parent) {
  // The class entry is a link to the real directory, as the hwmon core makes it; the name is
  // optional because the old applesmc registration has none, and `device` points back at the
  // parent.
  files.link(fmt::format("class/hwmon/hwmon{}", number), real);
  if (name) files.put(real + "/name", *name + "\n");
  files.put(real + "/uevent", "");
  files.put(real + "/power/control", "auto\n");
  files.link(real + "/device", parent);
}

// The temperature sensors an Intel Mac also has, numbered before the SMC.
void intel_sensors(FakeFiles& files) {
  // Numbered 0 and 1 so any SMC class entry comes after them, and find_driver() has entries of
  // other drivers, without fans, to pass over.
  class_device(files, 0, "devices/virtual/thermal/thermal_zone0/hwmon0", "acpitz",
               "devices/virtual/thermal/thermal_zone0");
  files.put("devices/virtual/thermal/thermal_zone0/hwmon0/temp1_input", "27800\n");
  class_device(files, 1, "devices/platform/coretemp.0/hwmon/hwmon1", "coretemp",
               "devices/platform/coretemp.0");
  files.put("devices/platform/coretemp.0/hwmon/hwmon1/temp1_input", "45000\n");
}

// The platform device applesmc registers: its info files, without fans.
void applesmc_platform(FakeFiles& files) {
  // Carries the name "applesmc" but no fanN_input, so on its own it must not count as the platform
  // layout.
  files.put(fmt::format("{}/name", kPlatform), "applesmc\n");
  files.put(fmt::format("{}/uevent", kPlatform), "DRIVER=applesmc\nMODALIAS=platform:applesmc\n");
  files.put(fmt::format("{}/modalias", kPlatform), "platform:applesmc\n");
  files.put(fmt::format("{}/key_count", kPlatform), "312\n");
  files.put(fmt::format("{}/power/control", kPlatform), "auto\n");
}

// The ACPI node of the SMC on a T2 Mac, without fans.
void acpi_node(FakeFiles& files) {
  // The bus entry is a link to the real ACPI node, and the node has no `name` file: this layout is
  // recognised by its path alone.
  files.link("bus/acpi/devices/APP0001:00", kAcpiNode);
  files.put(fmt::format("{}/hid", kAcpiNode), "APP0001\n");
  files.put(fmt::format("{}/path", kAcpiNode), "\\_SB_.PCI0.LPCB.SMC_\n");
  files.put(fmt::format("{}/status", kAcpiNode), "15\n");
  files.put(fmt::format("{}/uevent", kAcpiNode), "MODALIAS=acpi:APP0001:\n");
  files.put(fmt::format("{}/power/control", kAcpiNode), "auto\n");
}

// One shape's tree for a few fans, with the driver's answers to writes: the
// manual bit or pwmN_enable, the target (ignored for the fan's speed while
// automatic, where the driver does so), and macsmc_hwmon's target, which is
// its only control, hides the mode it sets and carries out 0 only when the
// driver's own flag says it made the fan manual.
class DriverTree {
 public:
  // Each shape sets directory_, the real directory the fan files go into, and found_, the path
  // find_driver() should report: the platform directory as is, the bus link for T2, or the class
  // entry for hwmon layouts.
  DriverTree(FakeFiles& files, Shape shape) : files_(files), shape_(shape) {
    switch (shape) {
      case Shape::kApplesmc:
        intel_sensors(files);
        applesmc_platform(files);
        // The old hwmon registration: a class device without a name.
        class_device(files, 2, fmt::format("{}/hwmon/hwmon2", kPlatform), std::nullopt, kPlatform);
        directory_ = kPlatform;
        found_ = kPlatform;
        break;
      case Shape::kApplesmcT2:
        acpi_node(files);
        directory_ = kAcpiNode;
        found_ = "bus/acpi/devices/APP0001:00";
        break;
      case Shape::kApplesmcHwmon:
        intel_sensors(files);
        // With the name left in the platform directory but the fans in hwmon2, find_driver() has
        // to skip the platform layout and reach class/hwmon/hwmon2.
        applesmc_platform(files);  // its `name` stays behind
        directory_ = fmt::format("{}/hwmon/hwmon2", kPlatform);
        class_device(files, 2, directory_, "applesmc", kPlatform);
        found_ = "class/hwmon/hwmon2";
        break;
      case Shape::kMacsmc:
        // Number 0 because no other hwmon device exists in this tree; the ACPI shape below sits
        // after the Intel sensors at 3.
        directory_ = "devices/platform/soc/23e400000.smc/macsmc_hwmon/hwmon/hwmon0";
        class_device(files, 0, directory_, "macsmc_hwmon",
                     "devices/platform/soc/23e400000.smc/macsmc_hwmon");
        files.put(kFanControl, "Y\n");
        found_ = "class/hwmon/hwmon0";
        break;
      case Shape::kMacsmcAcpi:
        intel_sensors(files);
        acpi_node(files);
        directory_ = "devices/platform/APP0001:00/macsmc_hwmon/hwmon/hwmon3";
        class_device(files, 3, directory_, "macsmc_hwmon", "devices/platform/APP0001:00");
        files.put(kFanControl, "Y\n");
        found_ = "class/hwmon/hwmon3";
        break;
    }
  }

  // Both macsmc shapes map to one layout: they differ only in where the device sits, not in its
  // files.
  Layout layout() const {
    switch (shape_) {
      case Shape::kApplesmc:
        return Layout::kApplesmc;
      case Shape::kApplesmcT2:
        return Layout::kApplesmcT2;
      case Shape::kApplesmcHwmon:
        return Layout::kApplesmcHwmon;
      case Shape::kMacsmc:
      case Shape::kMacsmcAcpi:
        break;
    }
    return Layout::kMacsmc;
  }
  bool macsmc() const { return layout() == Layout::kMacsmc; }
  // The directory find_driver() names.
  const std::string& found() const { return found_; }

  // Fan `n` (1-based), automatic unless `manual`.
  void add_fan(unsigned n, long long min, long long max, long long target, bool manual = false) {
    // manual_ is what the fan really does; flag_ is macsmc_hwmon's belief that it made the fan
    // manual. They start equal, and only reload_module() makes them differ.
    manual_[n] = manual;
    flag_[n] = manual;
    // The actual speed reads as the starting target, so fan N's actual speed and target both begin
    // at `target`.
    put(n, "input", target);
    put(n, "min", min);
    put(n, "max", max);
    files_.put(file(fmt::format("fan{}_label", n)), fmt::format("Fan {}\n", n));
    // The target file is fanN_output for both applesmc directory layouts and fanN_target for the
    // hwmon and macsmc layouts.
    const std::string target_path = file(target_name(n));
    put_text(target_path, target);
    switch (layout()) {
      case Layout::kApplesmc:
      case Layout::kApplesmcT2:
        put_text(file(fmt::format("fan{}_manual", n)), manual ? 1 : 0);
        // Any whole number is taken for the manual bit, nonzero meaning manual; text that is not a
        // whole number is answered with EINVAL and changes nothing.
        files_.on_write(file(fmt::format("fan{}_manual", n)), [this, n](FakeFiles&, auto text) {
          std::optional<long long> value = whole(text);
          if (!value) return EINVAL;
          manual_[n] = *value != 0;
          return 0;
        });
        // A scripted refusal is answered before the range check; otherwise targets in [0, 16384)
        // are taken, so 2400 passes and 20000 would get EINVAL.
        files_.on_write(target_path, [this, n](FakeFiles&, auto text) {
          std::optional<long long> value = whole(text);
          if (int error = refusal(n, value)) return error;
          return value && *value >= 0 && *value < 16384 ? 0 : EINVAL;
        });
        break;
      case Layout::kApplesmcHwmon:
        files_.on_write(target_path, [this, n](FakeFiles&, auto text) {
          std::optional<long long> value = whole(text);
          if (int error = refusal(n, value)) return error;
          return value && *value >= 0 && *value < 16384 ? 0 : EINVAL;
        });
        put_text(file(fmt::format("pwm{}_enable", n)), manual ? 1 : 2);
        // Only 1 (manual) and 2 (automatic) are taken; 0, which tests put into the file directly
        // to mean full speed, is refused with EINVAL when written.
        files_.on_write(file(fmt::format("pwm{}_enable", n)), [this, n](FakeFiles&, auto text) {
          std::optional<long long> value = whole(text);
          if (!value || (*value != 1 && *value != 2)) return EINVAL;
          manual_[n] = *value == 1;
          return 0;
        });
        break;
      case Layout::kMacsmc:
        // macsmc_hwmon takes 0 or a speed in [min, max]. Anything else is refused and logged in
        // outside_, so a test can assert the device never sent one: with min 1200 and max 5800,
        // both 500 and 6000 land there.
        files_.on_write(target_path, [this, n, min, max, target_path](FakeFiles& tree, auto text) {
          std::optional<long long> value = whole(text);
          if (int error = refusal(n, value)) return error;
          if (!value || (*value != 0 && (*value < min || *value > max))) {
            outside_.push_back(fmt::format("fan{}_target={}", n, text));
            return EINVAL;
          }
          // A 0 is the automatic command, and it works only when the driver's own flag is set.
          // Without the flag the target file is rewritten with its current content and the write
          // reports success, as the stale-flag tests need.
          if (*value == 0) {
            // Only a fan this driver made manual goes back; otherwise the 0
            // is taken and nothing changes.
            if (!flag_[n]) {
              tree.put(target_path, *tree.content(target_path));
              return 0;
            }
            // Both views go back to automatic, and the target then reads as automatic_target_,
            // which is 0 unless a test sets it.
            manual_[n] = false;
            flag_[n] = false;
            // Back under automatic control the SMC sets its own target.
            tree.put(target_path, fmt::format("{}\n", automatic_target_));
            return 0;
          }
          // Any in-range speed makes the fan manual and sets the flag, which is why the device's
          // automatic command writes a speed before the 0.
          manual_[n] = true;
          flag_[n] = true;
          return 0;
        });
        break;
    }
  }

  // The driver answers `error` to the next `times` writes of `value` to fan
  // n's target (every one when nothing).
  void refuse_target(unsigned n, long long value, int error,
                     std::optional<int> times = std::nullopt) {
    refusals_[{n, value}] = Refusal{error, times};
  }

  // macsmc_hwmon reloaded: its flags all say automatic, whatever the fans do.
  void reload_module() {
    // Only the flags are cleared; manual_ stays as it was, giving a fan that runs manual while the
    // driver believes it is automatic.
    for (auto& [n, flag] : flag_) flag = false;
  }

  // What macsmc_hwmon's fans read as target once automatic again.
  void automatic_target(long long rpm) { automatic_target_ = rpm; }

  // The driver's own view, which macsmc_hwmon does not show.
  bool manual(unsigned n) const { return manual_.at(n); }
  // macsmc_hwmon target writes that were neither 0 nor inside [min, max].
  const std::vector<std::string>& outside() const { return outside_; }

  std::string file(const std::string& name) const { return directory_ + "/" + name; }
  std::string target_name(unsigned n) const {
    return fmt::format(
        "fan{}_{}", n,
        layout() == Layout::kApplesmc || layout() == Layout::kApplesmcT2 ? "output" : "target");
  }
  std::optional<long long> target(unsigned n) const {
    auto text = files_.content(file(target_name(n)));
    return text ? whole(*text) : std::nullopt;
  }

 private:
  struct Refusal {
    int error = 0;
    std::optional<int> times;
  };

  void put(unsigned n, const char* attribute, long long value) {
    put_text(file(fmt::format("fan{}_{}", n, attribute)), value);
  }
  void put_text(const std::string& path, long long value) {
    files_.put(path, fmt::format("{}\n", value));
  }

  // Returns the errno to answer, or 0 to let the write through. Text that is not a number is never
  // refused here and goes on to the handler's own check. With times 1, the first match returns the
  // error and counts down to 0, and later writes pass.
  int refusal(unsigned n, std::optional<long long> value) {
    if (!value) return 0;
    auto found = refusals_.find({n, *value});
    if (found == refusals_.end()) return 0;
    Refusal& refusal = found->second;
    if (refusal.times) {
      if (*refusal.times == 0) return 0;
      --*refusal.times;
    }
    return refusal.error;
  }

  FakeFiles& files_;
  Shape shape_;
  // Keyed by (fan, value), so separate refusals for one fan, such as 2400 and 3000, coexist.
  std::map<std::pair<unsigned, long long>, Refusal> refusals_;
  std::string directory_;
  std::string found_;
  std::map<unsigned, bool> manual_;
  std::map<unsigned, bool> flag_;
  std::vector<std::string> outside_;
  // What a macsmc_hwmon target reads after the 0 takes.
  long long automatic_target_ = 0;
};

constexpr Shape kShapes[] = {Shape::kApplesmc, Shape::kApplesmcT2, Shape::kApplesmcHwmon,
                             Shape::kMacsmc, Shape::kMacsmcAcpi};

class HwmonDeviceTest : public ::testing::Test {
 protected:
  // A machine with `fans` fans (min 1200 + 100 n, max 6000), all automatic.
  DriverTree& machine(Shape shape, unsigned fans = 2) {
    tree_.reset();
    files_ = std::make_unique<FakeFiles>();
    seen_ = 0;
    tree_.emplace(*files_, shape);
    for (unsigned n = 1; n <= fans; ++n) tree_->add_fan(n, 1100 + 100 * n, 6000, 1800);
    return *tree_;
  }

  FakeFiles& files() { return *files_; }

  // One helper run: a fresh device over the same files, as each run opens
  // the driver anew and knows nothing of the runs before it.
  Outcome run(int index, FanTarget target) {
    // A failed open becomes a failure Outcome carrying open_device()'s line, so tests can compare
    // open errors just like run results.
    auto opened = open_device(std::make_unique<Borrowed>(*files_), "/sys");
    if (!opened) return Outcome{false, opened.error()};
    ScriptedClock clock;
    return perform(**opened, clock, FanRequest{.index = index, .target = target});
  }
  Outcome set_speed(int index, std::uint32_t rpm) { return run(index, Rpm{rpm}); }
  Outcome return_to_automatic(int index) { return run(index, Automatic{}); }

  // The writes since the last call.
  std::vector<std::string> new_writes() {
    const auto& all = files_->writes();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  static Outcome applied(std::string message) { return Outcome{true, std::move(message)}; }
  static Outcome failed(std::string message) { return Outcome{false, std::move(message)}; }

 private:
  // Lends the fixture's tree to a device, which otherwise owns its files.
  class Borrowed final : public Files {
   public:
    explicit Borrowed(FakeFiles& files) : files_(files) {}
    std::expected<std::string, int> read(const std::string& path) override {
      return files_.read(path);
    }
    std::expected<void, int> write(const std::string& path, std::string_view text) override {
      return files_.write(path, text);
    }
    std::expected<std::vector<std::string>, int> list(const std::string& path) override {
      return files_.list(path);
    }
    std::expected<std::unique_ptr<Files>, int> directory(const std::string& path) override {
      return files_.directory(path);
    }

   private:
    FakeFiles& files_;
  };

  std::unique_ptr<FakeFiles> files_;
  std::optional<DriverTree> tree_;
  std::size_t seen_ = 0;
};

// Each row gives the writes of one shape. The applesmc layouts write the mode before the target.
// macsmc_hwmon needs only the target, and goes back to automatic by handing over the fan's current
// target, 2400, and then 0.
TEST_F(HwmonDeviceTest, SetsAFanAndReturnsItToAutomaticOnEveryShape) {
  struct Row {
    Shape shape;
    std::vector<std::string> manual;     // fan 0 to 2400
    std::vector<std::string> automatic;  // then fan 0 back to automatic
  };
  const Row rows[] = {
      {Shape::kApplesmc, {"fan1_manual=1", "fan1_output=2400"}, {"fan1_manual=0"}},
      {Shape::kApplesmcT2, {"fan1_manual=1", "fan1_output=2400"}, {"fan1_manual=0"}},
      {Shape::kApplesmcHwmon, {"pwm1_enable=1", "fan1_target=2400"}, {"pwm1_enable=2"}},
      // The automatic command hands the driver the fan's own target first.
      {Shape::kMacsmc, {"fan1_target=2400"}, {"fan1_target=2400", "fan1_target=0"}},
      {Shape::kMacsmcAcpi, {"fan1_target=2400"}, {"fan1_target=2400", "fan1_target=0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(shape_name(row.shape));
    DriverTree& tree = machine(row.shape);
    EXPECT_EQ(set_speed(0, 2400), applied("fan 0 target applied: 2400 RPM"));
    EXPECT_EQ(new_writes(), row.manual);
    EXPECT_TRUE(tree.manual(1));
    // A request for fan 0 must leave fan 2 automatic.
    EXPECT_FALSE(tree.manual(2));
    EXPECT_EQ(tree.target(1), 2400);

    EXPECT_EQ(return_to_automatic(0), applied("fan 0 returned to automatic"));
    EXPECT_EQ(new_writes(), row.automatic);
    EXPECT_FALSE(tree.manual(1));
  }
}

// Three fans with minimums 1200, 1300 and 1400 and a shared maximum of 6000: 500 is raised to
// 1400, the highest minimum, and 20000 is lowered to 6000, so every fan can take the same speed.
TEST_F(HwmonDeviceTest, ClampsIntoTheCommonRangeAndNeverWritesTheMinimum) {
  for (Shape shape : kShapes) {
    SCOPED_TRACE(shape_name(shape));
    DriverTree& tree = machine(shape, 3);
    EXPECT_EQ(set_speed(kAllFans, 500), applied("all fans target applied: 1400 RPM"));
    EXPECT_EQ(tree.target(1), 1400);
    EXPECT_EQ(tree.target(3), 1400);
    EXPECT_EQ(set_speed(kAllFans, 20000), applied("all fans target applied: 6000 RPM"));
    EXPECT_EQ(return_to_automatic(kAllFans), applied("all fans returned to automatic"));
    for (unsigned n = 1; n <= 3; ++n) EXPECT_FALSE(tree.manual(n)) << "fan" << n;
    // Every write of all three runs is checked, since new_writes() was not called between them: no
    // fanN_min may ever be written.
    for (const std::string& written : new_writes()) {
      EXPECT_EQ(written.find("_min="), std::string::npos) << written;
    }
    EXPECT_THAT(tree.outside(), IsEmpty());
  }
}

// Fan 2's target (key F1) is refused after fan 1 was already set. The rollback must return fan 1
// as well, leaving both automatic.
TEST_F(HwmonDeviceTest, RefusedTargetWriteIsRolledBack) {
  for (Shape shape : kShapes) {
    SCOPED_TRACE(shape_name(shape));
    DriverTree& tree = machine(shape);
    tree.refuse_target(2, 2400, EINVAL);
    EXPECT_EQ(set_speed(kAllFans, 2400),
              failed(fmt::format("F1 target failed: stage=write key=F1Tg file={} errno=22 "
                                 "(Invalid argument); rollback=ok",
                                 tree.target_name(2))));
    EXPECT_FALSE(tree.manual(1));
    EXPECT_FALSE(tree.manual(2));
  }
}

// Fan 2 starts manual at 3000, and both 2400 and 3000 are refused for it, so restoring its old
// speed fails and the device falls back to automatic control for the fans. Only these two shapes
// run, since each has a mode file for that fallback.
TEST_F(HwmonDeviceTest, FanThatCannotBePutBackIsReturnedToAutomatic) {
  for (Shape shape : {Shape::kApplesmc, Shape::kApplesmcHwmon}) {
    SCOPED_TRACE(shape_name(shape));
    DriverTree& tree = machine(shape, 1);
    tree.add_fan(2, 1300, 6000, 3000, /*manual=*/true);
    tree.refuse_target(2, 2400, EIO);
    tree.refuse_target(2, 3000, EIO);
    EXPECT_EQ(set_speed(kAllFans, 2400),
              failed(fmt::format("F1 target failed: stage=write key=F1Tg file={} errno=5 "
                                 "(Input/output error); rollback=failed; automatic-recovery=ok",
                                 tree.target_name(2))));
    EXPECT_FALSE(tree.manual(1));
    EXPECT_FALSE(tree.manual(2));
  }
}

// Each row breaks one reading taken before any change; the run must fail with that reading's line,
// end in "no writes performed", and log no write at all.
TEST_F(HwmonDeviceTest, RefusesWhatItCannotReadWithoutWriting) {
  struct Row {
    const char* name;
    Shape shape;
    std::function<void(FakeFiles&, DriverTree&)> arrange;
    FanTarget target;
    std::string line;
  };
  const Row rows[] = {
      {"actual speed unreadable", Shape::kApplesmc,
       [](FakeFiles& f, DriverTree& t) { f.fail_reads(t.file("fan1_input"), EIO); }, Rpm{2400},
       "stage=read key=F0Ac file=fan1_input errno=5 (Input/output error); no writes performed"},
      {"maximum garbled", Shape::kApplesmcT2,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("fan1_max"), "fast\n"); }, Rpm{2400},
       "stage=decode key=F0Mx file=fan1_max bytes=5; no writes performed"},
      {"target empty", Shape::kApplesmc,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("fan2_output"), ""); }, Automatic{},
       "stage=decode key=F1Tg file=fan2_output bytes=0; no writes performed"},
      {"minimum missing", Shape::kMacsmc,
       [](FakeFiles& f, DriverTree& t) { f.remove(t.file("fan2_min")); }, Automatic{},
       "stage=read key=F1Mn file=fan2_min errno=2 (No such file or directory); "
       "no writes performed"},
      {"manual bit neither 0 nor 1", Shape::kApplesmc,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("fan1_manual"), "2\n"); }, Automatic{},
       "system-managed or unknown fan mode; no writes performed"},
      {"full speed", Shape::kApplesmcHwmon,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("pwm1_enable"), "0\n"); }, Automatic{},
       "system-managed or unknown fan mode; no writes performed"},
      {"full speed, manual request", Shape::kApplesmcHwmon,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("pwm1_enable"), "0\n"); }, Rpm{2400},
       "system-managed or unknown fan mode; no writes performed"},
      {"fan 0 missing", Shape::kMacsmcAcpi,
       [](FakeFiles& f, DriverTree& t) {
         // Removes every file of fan 1, leaving fan 2, so fan index 0 is gone while the fan count
         // is still readable and the first missing read is fan1_input, with ENOENT.
         for (const char* attribute : {"input", "min", "max", "target", "label"}) {
           f.remove(t.file(fmt::format("fan1_{}", attribute)));
         }
       },
       Rpm{2400},
       "stage=read key=F0Ac file=fan1_input errno=2 (No such file or directory); "
       "no writes performed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DriverTree& tree = machine(row.shape);
    row.arrange(files(), tree);
    EXPECT_EQ(run(0, row.target), failed(row.line));
    EXPECT_THAT(new_writes(), IsEmpty());
  }
}

TEST_F(HwmonDeviceTest, MissingFanIndexIsRefused) {
  machine(Shape::kApplesmcHwmon);
  // The machine has fans 0 and 1, so index 2 is out of range and is refused before any file is
  // written.
  EXPECT_EQ(set_speed(2, 2400), failed("fan index does not exist; no writes performed"));
  EXPECT_THAT(new_writes(), IsEmpty());
}

// The mode file refuses every write, so the manual command never takes. The rollback fails, the
// automatic recovery is reported ok, and the fake driver still sees fan 1 as automatic.
TEST_F(HwmonDeviceTest, RefusedModeWriteNamesTheFileAndItsError) {
  struct Row {
    Shape shape;
    const char* file;
    int error;
    std::string line;
  };
  const Row rows[] = {
      {Shape::kApplesmc, "fan1_manual", EIO,
       "F0 mode failed: stage=write key=F0Md file=fan1_manual errno=5 (Input/output error); "
       "rollback=failed; automatic-recovery=ok"},
      {Shape::kApplesmcHwmon, "pwm1_enable", EACCES,
       "F0 mode failed: stage=write key=F0Md file=pwm1_enable errno=13 (Permission denied); "
       "rollback=failed; automatic-recovery=ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    DriverTree& tree = machine(row.shape);
    files().fail_writes(tree.file(row.file), row.error);
    EXPECT_EQ(set_speed(0, 2400), failed(row.line));
    EXPECT_FALSE(tree.manual(1));
  }
}

// The device works in the directory it examined, whatever the class entry
// comes to name: a hwmon number is reused when another device binds.
TEST_F(HwmonDeviceTest, KeepsToTheDirectoryItFound) {
  // Writing pwm1_enable repoints class/hwmon/hwmon2 at another device mid-run. The target written
  // after it must still land in the directory found at open, and the other device's files must
  // stay as put.
  DriverTree& tree = machine(Shape::kApplesmcHwmon, 1);
  files().put("devices/platform/other/hwmon/hwmon2/fan1_target", "0\n");
  files().put("devices/platform/other/hwmon/hwmon2/pwm1_enable", "2\n");
  files().on_write(tree.file("pwm1_enable"), [](FakeFiles& f, std::string_view) {
    f.link("class/hwmon/hwmon2", "devices/platform/other/hwmon/hwmon2");
    return 0;
  });
  EXPECT_EQ(set_speed(0, 2400), applied("fan 0 target applied: 2400 RPM"));
  EXPECT_EQ(tree.target(1), 2400);
  EXPECT_EQ(files().content("devices/platform/other/hwmon/hwmon2/fan1_target"), "0\n");
  EXPECT_EQ(files().content("devices/platform/other/hwmon/hwmon2/pwm1_enable"), "2\n");
}

// macsmc_hwmon does not report a fan's mode: the helper must still command
// automatic for real, never pin a fan it cannot show was manual, and not
// refuse fans that idle with a target of 0.
TEST_F(HwmonDeviceTest, NoModeReportAutomaticIsAlwaysCommanded) {
  // Both fans idle with target 0, below their minimum of 1200. The automatic command clamps the
  // speed it hands over into [min, max] before writing 0.
  DriverTree& tree = machine(Shape::kMacsmc, 0);
  tree.add_fan(1, 1200, 5800, 0);
  tree.add_fan(2, 1200, 5800, 0);
  EXPECT_EQ(return_to_automatic(kAllFans), applied("all fans returned to automatic"));
  // A stopped fan's target is below its minimum: the speed handed over first
  // is the minimum.
  EXPECT_EQ(new_writes(), (std::vector<std::string>{"fan1_target=1200", "fan1_target=0",
                                                    "fan2_target=1200", "fan2_target=0"}));

  // Index 1 is fan 2. A single target write suffices, because macsmc_hwmon has no mode file and a
  // first reading of the mode answers automatic.
  EXPECT_EQ(set_speed(1, 2400), applied("fan 1 target applied: 2400 RPM"));
  EXPECT_EQ(new_writes(), std::vector<std::string>{"fan2_target=2400"});
  EXPECT_TRUE(tree.manual(2));
  // A later run cannot see that fan 1 is manual, and commands automatic.
  EXPECT_EQ(return_to_automatic(1), applied("fan 1 returned to automatic"));
  EXPECT_EQ(new_writes(), (std::vector<std::string>{"fan2_target=2400", "fan2_target=0"}));
  EXPECT_FALSE(tree.manual(2));
  EXPECT_THAT(tree.outside(), IsEmpty());
}

// After the module is reloaded (or something else made a fan manual), the
// driver's flag says automatic while the fan is manual, and a 0 alone is
// accepted and changes nothing.
TEST_F(HwmonDeviceTest, StaleFlagStillEndsUnderAutomaticControl) {
  // Both fans start manual at 3000 and 4000 with the driver's flag cleared, so a 0 alone would be
  // taken and change nothing. Each row must end with fan 1 automatic unless the 0 is never taken.
  struct Row {
    const char* name;
    std::function<void(DriverTree&)> arrange;
    int index;
    FanTarget target;
    Outcome outcome;
    std::vector<std::string> writes;
    bool manual_after;
  };
  const Row rows[] = {
      {"automatic request",
       [](DriverTree&) {},
       kAllFans,
       Automatic{},
       applied("all fans returned to automatic"),
       {"fan1_target=3000", "fan1_target=0", "fan2_target=4000", "fan2_target=0"},
       false},
      {"rollback of a refused speed",
       [](DriverTree& t) { t.refuse_target(2, 2500, EINVAL); },
       kAllFans,
       Rpm{2500},
       failed("F1 target failed: stage=write key=F1Tg file=fan2_target errno=22 (Invalid "
              "argument); rollback=ok"),
       {"fan1_target=2500", "fan2_target=2500", "fan2_target=4000", "fan2_target=0",
        "fan1_target=2500", "fan1_target=0"},
       false},
      // The speed was taken, the 0 after it once not: the fan is manual at
      // that speed until the rollback's own command takes.
      {"automatic command failing once after the speed",
       [](DriverTree& t) { t.refuse_target(1, 0, EIO, 1); },
       0,
       Automatic{},
       failed("F0 mode failed: stage=write key=F0Md file=fan1_target errno=5 (Input/output "
              "error); rollback=ok"),
       {"fan1_target=3000", "fan1_target=0", "fan1_target=3000", "fan1_target=0"},
       false},
      // Never taken: the line must not call the fan automatic.
      {"automatic command failing after the speed",
       [](DriverTree& t) { t.refuse_target(1, 0, EIO); },
       0,
       Automatic{},
       failed("F0 mode failed: stage=write key=F0Md file=fan1_target errno=5 (Input/output "
              "error); rollback=failed; automatic-recovery=failed; fan states require attention"),
       {"fan1_target=3000", "fan1_target=0", "fan1_target=3000", "fan1_target=0"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both fans were left manual, then the module was reloaded.
    DriverTree& tree = machine(Shape::kMacsmcAcpi, 0);
    tree.add_fan(1, 1200, 5800, 3000, /*manual=*/true);
    tree.add_fan(2, 1300, 5800, 4000, /*manual=*/true);
    tree.reload_module();
    // Refusals are set after the reload so they apply to the run's writes only.
    row.arrange(tree);
    EXPECT_EQ(run(row.index, row.target), row.outcome);
    EXPECT_EQ(new_writes(), row.writes);
    EXPECT_EQ(tree.manual(1), row.manual_after);
    EXPECT_THAT(tree.outside(), IsEmpty());
  }
}

// Fan 1 starts manual at 3000, left there by an earlier run, with the driver's flag set. Each row
// checks the line, the exact writes, and whether the fake driver still sees the fan as manual.
TEST_F(HwmonDeviceTest, NoModeReportRollbackReturnsToAutomatic) {
  struct Row {
    const char* name;
    std::function<void(DriverTree&)> arrange;
    FanTarget target;
    std::string line;
    std::vector<std::string> writes;
    bool manual_after;
  };
  const Row rows[] = {
      {"refused speed",
       [](DriverTree& t) { t.refuse_target(1, 2500, EINVAL); },
       Rpm{2500},
       "F0 target failed: stage=write key=F0Tg file=fan1_target errno=22 (Invalid argument); "
       "rollback=ok",
       {"fan1_target=2500", "fan1_target=3000", "fan1_target=0"},
       false},
      // The driver takes no control of the fan at all: it stays the system's.
      {"control unavailable",
       [](DriverTree& t) { t.refuse_target(1, 2500, EOPNOTSUPP); },
       Rpm{2500},
       "F0 target failed: stage=write key=F0Tg file=fan1_target errno=95 (Operation not "
       "supported); rollback=ok",
       {"fan1_target=2500"},
       true},
      // A fan without a mode key has a read-only target.
      {"fan without control",
       [](DriverTree& t) { t.refuse_target(1, 3000, EACCES); },
       Automatic{},
       "F0 mode failed: stage=write key=F0Md file=fan1_target errno=13 (Permission denied); "
       "rollback=ok",
       {"fan1_target=3000"},
       true},
      // Nothing shows where the fan is: the line says so.
      {"automatic command failing",
       [](DriverTree& t) { t.refuse_target(1, 3000, EIO); },
       Automatic{},
       "F0 mode failed: stage=write key=F0Md file=fan1_target errno=5 (Input/output error); "
       "rollback=failed; automatic-recovery=failed; fan states require attention",
       {"fan1_target=3000", "fan1_target=3000"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fan 1 was left manual at 3000 by an earlier run.
    DriverTree& tree = machine(Shape::kMacsmc, 0);
    tree.add_fan(1, 1200, 5800, 3000, /*manual=*/true);
    row.arrange(tree);
    EXPECT_EQ(run(0, row.target), failed(row.line));
    EXPECT_EQ(new_writes(), row.writes);
    EXPECT_EQ(tree.manual(1), row.manual_after);
  }
}

// Loaded without fan_control, macsmc_hwmon's target is read-only (EACCES at
// the open) or, on kernels with the October 2026 patch, writable but
// refused (EOPNOTSUPP at the write). Either way nothing is tried.
TEST_F(HwmonDeviceTest, NoModeReportWithoutFanControlRefusesToStart) {
  // With fan_control N, the open fails whether the target files refuse writes with EACCES or with
  // EOPNOTSUPP, for both a speed and an automatic request, and nothing is written.
  for (int error : {EACCES, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    DriverTree& tree = machine(Shape::kMacsmc);
    files().put(kFanControl, "N\n");
    for (unsigned n = 1; n <= 2; ++n) files().fail_writes(tree.file(tree.target_name(n)), error);
    for (FanTarget target : {FanTarget{Rpm{2400}}, FanTarget{Automatic{}}}) {
      EXPECT_EQ(run(kAllFans, target),
                failed("stage=open key=AppleSMC driver=macsmc_hwmon fan_control=N"));
    }
    EXPECT_THAT(new_writes(), IsEmpty());
  }
}

TEST_F(HwmonDeviceTest, KeysOutsideTheMapFailWithoutTouchingAFile) {
  for (Shape shape : {Shape::kApplesmc, Shape::kMacsmc}) {
    SCOPED_TRACE(shape_name(shape));
    machine(shape);
    // The Files found may borrow files(), which outlives this device, so the device is built with
    // a null tree.
    std::optional<Driver> driver = find_driver(files());
    ASSERT_HAS_VALUE(driver);
    HwmonDevice device(nullptr, std::move(*driver));
    // Unknown suffixes, non-fan keys, keys missing a part, a non-digit index, and a trailing space
    // are all refused by number(), with a refusal line naming the key.
    for (const char* key : {"F0Zz", "TC0P", "F0", "FA0Ac", "F0Md "}) {
      EXPECT_EQ(device.number(key), std::nullopt) << key;
      EXPECT_EQ(device.failure(), fmt::format("stage=read key={} refused", key));
    }
    // Only F{n}Md and F{n}Tg may be written: the minimum, actual speed, maximum and fan count are
    // refused, as is a key without a suffix.
    for (const char* key : {"F0Mn", "F0Ac", "F0Mx", "FNum", "F0"}) {
      EXPECT_FALSE(device.write(key, 1300)) << key;
      EXPECT_EQ(device.failure(), fmt::format("stage=write key={} refused", key));
    }
    EXPECT_THAT(new_writes(), IsEmpty());
  }
  HwmonDevice applesmc(nullptr, Driver{.layout = Layout::kApplesmc,
                                       .directory = "d",
                                       .files = std::make_unique<FakeFiles>()});
  // An applesmc mode of 2 and a fractional target of 2400.5 both fail at encoding; the target's
  // line also names the file it would have written.
  EXPECT_FALSE(applesmc.write("F0Md", 2));
  EXPECT_EQ(applesmc.failure(), "stage=encode key=F0Md");
  EXPECT_FALSE(applesmc.write("F0Tg", 2400.5));
  EXPECT_EQ(applesmc.failure(), "stage=encode key=F0Tg file=fan1_output");
  // macsmc_hwmon: manual control comes only with a speed, and a target of 0
  // would be the automatic command.
  HwmonDevice macsmc(
      nullptr,
      Driver{.layout = Layout::kMacsmc, .directory = "d", .files = std::make_unique<FakeFiles>()});
  // On macsmc_hwmon, a manual mode has no write of its own and a target of 0 would mean automatic,
  // so both are refused, naming the target file.
  EXPECT_FALSE(macsmc.write("F0Md", 1));
  EXPECT_EQ(macsmc.failure(), "stage=write key=F0Md file=fan1_target refused");
  EXPECT_FALSE(macsmc.write("F0Tg", 0));
  EXPECT_EQ(macsmc.failure(), "stage=write key=F0Tg file=fan1_target refused");
}

// The speed handed over before the 0 comes from fresh readings: when they
// fail, or leave no speed the driver takes, nothing is written.
TEST_F(HwmonDeviceTest, AutomaticCommandWithoutASpeedToHandOverWritesNothing) {
  struct Row {
    const char* name;
    std::function<void(FakeFiles&)> arrange;
    std::string failure;
  };
  const Row rows[] = {
      {"minimum unreadable", [](FakeFiles& f) { f.fail_reads("d/fan1_min", EIO); },
       "stage=read key=F0Md file=fan1_min errno=5 (Input/output error)"},
      {"target garbled", [](FakeFiles& f) { f.put("d/fan1_target", "spinning\n"); },
       "stage=decode key=F0Md file=fan1_target bytes=9"},
      {"maximum below the minimum", [](FakeFiles& f) { f.put("d/fan1_min", "6500\n"); },
       "stage=encode key=F0Md file=fan1_target min=6500 max=6000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFiles files;
    files.put("d/fan1_min", "1200\n");
    files.put("d/fan1_max", "6000\n");
    files.put("d/fan1_target", "0\n");
    row.arrange(files);
    // PathDirectory presents d as the driver's directory, so the device's plain names such as
    // fan1_min reach d/fan1_min.
    HwmonDevice device(nullptr, Driver{.layout = Layout::kMacsmc,
                                       .directory = "d",
                                       .files = std::make_unique<PathDirectory>(files, "d")});
    EXPECT_FALSE(device.write("F0Md", 0));
    EXPECT_EQ(device.failure(), row.failure);
    EXPECT_THAT(files.writes(), IsEmpty());
  }
}

// Fan files where a layout keeps them, with a name where one is given.
void fans_in(FakeFiles& files, const std::string& directory, const char* name = nullptr) {
  // fan1_input alone is what makes a directory count as holding fans; the name is written only
  // where the layout is recognised by it.
  if (name != nullptr) files.put(directory + "/name", fmt::format("{}\n", name));
  files.put(directory + "/fan1_input", "1800\n");
}

// Each full machine must be found with its own layout, and at the path found() gives: the link or
// class entry, not the real directory behind it.
TEST_F(HwmonDeviceTest, EachShapeIsFoundWhereTheKernelPutsIt) {
  for (Shape shape : kShapes) {
    SCOPED_TRACE(shape_name(shape));
    DriverTree& tree = machine(shape);
    std::optional<Driver> found = find_driver(files());
    ASSERT_HAS_VALUE(found);
    EXPECT_EQ(found->layout, tree.layout());
    EXPECT_EQ(found->directory, tree.found());
  }
}

// Each row builds a tree from scratch. find_driver() must return the expected layout and path, or
// nothing, and must not write.
TEST_F(HwmonDeviceTest, FindsTheFirstLayoutHoldingFans) {
  struct Row {
    const char* name;
    std::function<void(FakeFiles&)> arrange;
    std::optional<std::pair<Layout, std::string>> found;
  };
  const Row rows[] = {
      {"nothing", [](FakeFiles&) {}, std::nullopt},
      {"platform device without fans (applesmc from 7.3 without its hwmon device)",
       [](FakeFiles& f) { applesmc_platform(f); }, std::nullopt},
      {"ACPI node without fans", [](FakeFiles& f) { acpi_node(f); }, std::nullopt},
      {"hwmon entries of other drivers, one without a name",
       [](FakeFiles& f) {
         intel_sensors(f);
         // An empty class entry, with no name and no fans, must be passed over without failing the
         // search.
         f.make_directory("class/hwmon/hwmon2");
       },
       std::nullopt},
      {"hwmon entries named for the drivers but without fans",
       [](FakeFiles& f) {
         f.put("class/hwmon/hwmon0/name", "applesmc\n");
         f.put("class/hwmon/hwmon1/name", "macsmc_hwmon\n");
       },
       std::nullopt},
      {"class entries the hwmon core does not make",
       [](FakeFiles& f) {
         // Only entries named hwmon followed by digits count; "hwmon", "hwmon1x" and "applesmc"
         // are ignored even with a name and fans.
         fans_in(f, "class/hwmon/hwmon", "applesmc");
         fans_in(f, "class/hwmon/hwmon1x", "applesmc");
         fans_in(f, "class/hwmon/applesmc", "applesmc");
       },
       std::nullopt},
      {"platform applesmc before everything",
       [](FakeFiles& f) {
         fans_in(f, kPlatform, "applesmc");
         fans_in(f, "bus/acpi/devices/APP0001:00");
         fans_in(f, "class/hwmon/hwmon0", "applesmc");
       },
       std::pair{Layout::kApplesmc, std::string(kPlatform)}},
      {"T2 before hwmon",
       [](FakeFiles& f) {
         fans_in(f, "bus/acpi/devices/APP0001:00");
         fans_in(f, "class/hwmon/hwmon0", "macsmc_hwmon");
       },
       std::pair{Layout::kApplesmcT2, std::string("bus/acpi/devices/APP0001:00")}},
      {"hwmon applesmc before macsmc_hwmon, by number, past one without fans",
       [](FakeFiles& f) {
         // kApplesmcHwmon is searched before kMacsmc, so hwmon10 wins over the macsmc entries at 2
         // and 9. hwmon3 has the right name but no fans and is passed over.
         fans_in(f, "class/hwmon/hwmon2", "macsmc_hwmon");
         f.put("class/hwmon/hwmon3/name", "applesmc\n");
         fans_in(f, "class/hwmon/hwmon10", "applesmc");
         fans_in(f, "class/hwmon/hwmon9", "macsmc_hwmon");
       },
       std::pair{Layout::kApplesmcHwmon, std::string("class/hwmon/hwmon10")}},
      {"first macsmc_hwmon with fans by number",
       [](FakeFiles& f) {
         // hwmon2 has no fans. hwmon9 comes before hwmon10 because numbers compare as numbers,
         // while as text "hwmon10" would sort first.
         f.put("class/hwmon/hwmon2/name", "macsmc_hwmon\n");
         fans_in(f, "class/hwmon/hwmon10", "macsmc_hwmon");
         fans_in(f, "class/hwmon/hwmon9", "macsmc_hwmon");
       },
       std::pair{Layout::kMacsmc, std::string("class/hwmon/hwmon9")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFiles files;
    row.arrange(files);
    // The found Driver is reduced to its layout and path, since its Files cannot be compared.
    EXPECT_EQ(find_driver(files).transform(
                  [](const Driver& found) { return std::pair(found.layout, found.directory); }),
              row.found);
    EXPECT_THAT(files.writes(), IsEmpty());
  }
}

// A tree holding only the fanless platform directory, the ACPI node and other drivers' sensors
// finds nothing. The line lists each probed pattern in search order and the hwmon names looked
// for.
TEST_F(HwmonDeviceTest, NoDriverNamesWhatWasLookedFor) {
  auto tree = std::make_unique<FakeFiles>();
  applesmc_platform(*tree);
  acpi_node(*tree);
  intel_sensors(*tree);
  auto opened = open_device(std::move(tree), "/sys");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "stage=open key=AppleSMC sysfs=/sys looked-for=devices/platform/applesmc.768/"
            "fan*_input,bus/acpi/devices/APP0001:00/fan*_input,class/hwmon/hwmon*/fan*_input "
            "hwmon-names=applesmc,macsmc_hwmon");
}

}  // namespace
}  // namespace vesk::fan::hwmon
