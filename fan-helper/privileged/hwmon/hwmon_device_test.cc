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

namespace vesk::fan {
// Failures show the line itself.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.success ? "success: " : "failure: ") << outcome.message;
}
}  // namespace vesk::fan

namespace vesk::fan::hwmon {
namespace {

using fan::testing::ScriptedClock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeFiles;
using ::testing::IsEmpty;

constexpr const char* kHwmonDirectory = "class/hwmon/hwmon3";

std::optional<long long> whole(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One driver's files for a few fans, with the driver's answers to writes:
// the manual bit or pwmN_enable, the target (ignored for the fan's speed
// while automatic, where the driver does so), and macsmc_hwmon's target
// that is its only control and hides the mode it sets.
class DriverTree {
 public:
  DriverTree(FakeFiles& files, Layout layout) : files_(files), layout_(layout) {
    switch (layout) {
      case Layout::kApplesmc:
        directory_ = "devices/platform/applesmc.768";
        files.put(directory_ + "/name", "applesmc\n");
        break;
      case Layout::kApplesmcT2:
        directory_ = "bus/acpi/devices/APP0001:00";
        files.put(directory_ + "/path", "\\_SB_.PCI0.LPCB.SMC_\n");
        break;
      case Layout::kApplesmcHwmon:
        directory_ = kHwmonDirectory;
        files.put(directory_ + "/name", "applesmc\n");
        break;
      case Layout::kMacsmc:
        directory_ = kHwmonDirectory;
        files.put(directory_ + "/name", "macsmc_hwmon\n");
        files.put("module/macsmc_hwmon/parameters/fan_control", "Y\n");
        break;
    }
  }

  // Fan `n` (1-based), automatic unless `manual`.
  void add_fan(unsigned n, long long min, long long max, long long target, bool manual = false) {
    manual_[n] = manual;
    put(n, "input", target);
    put(n, "min", min);
    put(n, "max", max);
    files_.put(file(fmt::format("fan{}_label", n)), fmt::format("Fan {}\n", n));
    const std::string target_path = file(target_name(n));
    put_text(target_path, target);
    switch (layout_) {
      case Layout::kApplesmc:
      case Layout::kApplesmcT2:
        put_text(file(fmt::format("fan{}_manual", n)), manual ? 1 : 0);
        files_.on_write(file(fmt::format("fan{}_manual", n)), [this, n](FakeFiles&, auto text) {
          std::optional<long long> value = whole(text);
          if (!value) return EINVAL;
          manual_[n] = *value != 0;
          return 0;
        });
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
          return value ? 0 : EINVAL;
        });
        put_text(file(fmt::format("pwm{}_enable", n)), manual ? 1 : 2);
        files_.on_write(file(fmt::format("pwm{}_enable", n)), [this, n](FakeFiles&, auto text) {
          std::optional<long long> value = whole(text);
          if (!value || (*value != 1 && *value != 2)) return EINVAL;
          manual_[n] = *value == 1;
          return 0;
        });
        break;
      case Layout::kMacsmc:
        files_.on_write(target_path, [this, n, min, max, target_path](FakeFiles& tree, auto text) {
          std::optional<long long> value = whole(text);
          if (int error = refusal(n, value)) return error;
          if (!value || (*value != 0 && (*value < min || *value > max))) return EINVAL;
          manual_[n] = *value != 0;
          // Back under automatic control the SMC sets its own target.
          if (*value == 0) tree.put(target_path, fmt::format("{}\n", automatic_target_));
          return 0;
        });
        break;
    }
  }

  // The driver answers `error` to every write of `value` to fan n's target.
  void refuse_target(unsigned n, long long value, int error) { refusals_[{n, value}] = error; }

  // What macsmc_hwmon's fans read as target once automatic again.
  void automatic_target(long long rpm) { automatic_target_ = rpm; }

  // The driver's own view, which macsmc_hwmon does not show.
  bool manual(unsigned n) const { return manual_.at(n); }
  std::string file(const std::string& name) const { return directory_ + "/" + name; }
  std::string target_name(unsigned n) const {
    const bool applesmc = layout_ == Layout::kApplesmc || layout_ == Layout::kApplesmcT2;
    return fmt::format("fan{}_{}", n, applesmc ? "output" : "target");
  }
  std::optional<long long> target(unsigned n) const {
    auto text = files_.content(file(target_name(n)));
    return text ? whole(*text) : std::nullopt;
  }

 private:
  void put(unsigned n, const char* attribute, long long value) {
    put_text(file(fmt::format("fan{}_{}", n, attribute)), value);
  }
  void put_text(const std::string& path, long long value) {
    files_.put(path, fmt::format("{}\n", value));
  }

  int refusal(unsigned n, std::optional<long long> value) const {
    if (!value) return 0;
    auto found = refusals_.find({n, *value});
    return found == refusals_.end() ? 0 : found->second;
  }

  FakeFiles& files_;
  Layout layout_;
  std::map<std::pair<unsigned, long long>, int> refusals_;
  std::string directory_;
  std::map<unsigned, bool> manual_;
  long long automatic_target_ = 0;
};

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::kApplesmc:
      return "applesmc";
    case Layout::kApplesmcT2:
      return "applesmc-t2";
    case Layout::kApplesmcHwmon:
      return "applesmc-hwmon";
    case Layout::kMacsmc:
      return "macsmc";
  }
  return "?";
}

class HwmonDeviceTest : public ::testing::Test {
 protected:
  // A machine with `fans` fans (min 1200 + 100 n, max 6000), all automatic.
  DriverTree& machine(Layout layout, unsigned fans = 2) {
    files_ = std::make_unique<FakeFiles>();
    seen_ = 0;
    tree_.emplace(*files_, layout);
    for (unsigned n = 1; n <= fans; ++n) tree_->add_fan(n, 1100 + 100 * n, 6000, 1800);
    return *tree_;
  }

  FakeFiles& files() { return *files_; }

  // One helper run: a fresh device over the same files, as each run opens
  // the driver anew and knows nothing of the runs before it.
  Outcome run(int index, FanTarget target) {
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

   private:
    FakeFiles& files_;
  };

  std::unique_ptr<FakeFiles> files_;
  std::optional<DriverTree> tree_;
  std::size_t seen_ = 0;
};

struct LayoutWrites {
  Layout layout;
  std::vector<std::string> manual;     // fan 0 to 2400
  std::vector<std::string> automatic;  // then fan 0 back to automatic
};

const LayoutWrites kLayouts[] = {
    {Layout::kApplesmc, {"fan1_manual=1", "fan1_output=2400"}, {"fan1_manual=0"}},
    {Layout::kApplesmcT2, {"fan1_manual=1", "fan1_output=2400"}, {"fan1_manual=0"}},
    {Layout::kApplesmcHwmon, {"pwm1_enable=1", "fan1_target=2400"}, {"pwm1_enable=2"}},
    {Layout::kMacsmc, {"fan1_target=2400"}, {"fan1_target=0"}},
};

TEST_F(HwmonDeviceTest, SetsAFanAndReturnsItToAutomaticOnEveryLayout) {
  for (const LayoutWrites& row : kLayouts) {
    SCOPED_TRACE(layout_name(row.layout));
    DriverTree& tree = machine(row.layout);
    EXPECT_EQ(set_speed(0, 2400), applied("fan 0 target applied: 2400 RPM"));
    EXPECT_EQ(new_writes(), row.manual);
    EXPECT_TRUE(tree.manual(1));
    EXPECT_FALSE(tree.manual(2));
    EXPECT_EQ(tree.target(1), 2400);

    EXPECT_EQ(return_to_automatic(0), applied("fan 0 returned to automatic"));
    EXPECT_EQ(new_writes(), row.automatic);
    EXPECT_FALSE(tree.manual(1));
  }
}

TEST_F(HwmonDeviceTest, ClampsIntoTheCommonRangeAndNeverWritesTheMinimum) {
  for (const LayoutWrites& row : kLayouts) {
    SCOPED_TRACE(layout_name(row.layout));
    DriverTree& tree = machine(row.layout, 3);
    EXPECT_EQ(set_speed(kAllFans, 500), applied("all fans target applied: 1400 RPM"));
    EXPECT_EQ(tree.target(1), 1400);
    EXPECT_EQ(tree.target(3), 1400);
    EXPECT_EQ(set_speed(kAllFans, 20000), applied("all fans target applied: 6000 RPM"));
    EXPECT_EQ(return_to_automatic(kAllFans), applied("all fans returned to automatic"));
    for (unsigned n = 1; n <= 3; ++n) EXPECT_FALSE(tree.manual(n)) << "fan" << n;
    for (const std::string& written : new_writes()) {
      EXPECT_EQ(written.find("_min="), std::string::npos) << written;
    }
  }
}

TEST_F(HwmonDeviceTest, RefusedTargetWriteIsRolledBack) {
  for (const LayoutWrites& row : kLayouts) {
    SCOPED_TRACE(layout_name(row.layout));
    DriverTree& tree = machine(row.layout);
    tree.refuse_target(2, 2400, EINVAL);
    EXPECT_EQ(set_speed(kAllFans, 2400),
              failed(fmt::format("F1 target failed: stage=write key=F1Tg file={} errno=22 "
                                 "(Invalid argument); rollback=ok",
                                 tree.target_name(2))));
    EXPECT_FALSE(tree.manual(1));
    EXPECT_FALSE(tree.manual(2));
  }
}

TEST_F(HwmonDeviceTest, FanThatCannotBePutBackIsReturnedToAutomatic) {
  for (Layout layout : {Layout::kApplesmc, Layout::kApplesmcHwmon}) {
    SCOPED_TRACE(layout_name(layout));
    DriverTree& tree = machine(layout, 1);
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

TEST_F(HwmonDeviceTest, RefusesWhatItCannotReadWithoutWriting) {
  struct Row {
    const char* name;
    Layout layout;
    std::function<void(FakeFiles&, DriverTree&)> arrange;
    FanTarget target;
    std::string line;
  };
  const Row rows[] = {
      {"actual speed unreadable", Layout::kApplesmc,
       [](FakeFiles& f, DriverTree& t) { f.fail_reads(t.file("fan1_input"), EIO); }, Rpm{2400},
       "stage=read key=F0Ac file=fan1_input errno=5 (Input/output error); no writes performed"},
      {"maximum garbled", Layout::kApplesmcT2,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("fan1_max"), "fast\n"); }, Rpm{2400},
       "stage=decode key=F0Mx file=fan1_max bytes=5; no writes performed"},
      {"target empty", Layout::kApplesmc,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("fan2_output"), ""); }, Automatic{},
       "stage=decode key=F1Tg file=fan2_output bytes=0; no writes performed"},
      {"minimum missing", Layout::kMacsmc,
       [](FakeFiles& f, DriverTree& t) { f.remove(t.file("fan2_min")); }, Automatic{},
       "stage=read key=F1Mn file=fan2_min errno=2 (No such file or directory); "
       "no writes performed"},
      {"manual bit neither 0 nor 1", Layout::kApplesmc,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("fan1_manual"), "2\n"); }, Automatic{},
       "system-managed or unknown fan mode; no writes performed"},
      {"full speed", Layout::kApplesmcHwmon,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("pwm1_enable"), "0\n"); }, Automatic{},
       "system-managed or unknown fan mode; no writes performed"},
      {"full speed, manual request", Layout::kApplesmcHwmon,
       [](FakeFiles& f, DriverTree& t) { f.put(t.file("pwm1_enable"), "0\n"); }, Rpm{2400},
       "system-managed or unknown fan mode; no writes performed"},
      {"fan 0 missing", Layout::kMacsmc,
       [](FakeFiles& f, DriverTree& t) {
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
    DriverTree& tree = machine(row.layout);
    row.arrange(files(), tree);
    EXPECT_EQ(run(0, row.target), failed(row.line));
    EXPECT_THAT(new_writes(), IsEmpty());
  }
}

TEST_F(HwmonDeviceTest, MissingFanIndexIsRefused) {
  machine(Layout::kApplesmcHwmon);
  EXPECT_EQ(set_speed(2, 2400), failed("fan index does not exist; no writes performed"));
  EXPECT_THAT(new_writes(), IsEmpty());
}

TEST_F(HwmonDeviceTest, RefusedModeWriteNamesTheFileAndItsError) {
  struct Row {
    Layout layout;
    const char* file;
    int error;
    std::string line;
  };
  const Row rows[] = {
      {Layout::kApplesmc, "fan1_manual", EIO,
       "F0 mode failed: stage=write key=F0Md file=fan1_manual errno=5 (Input/output error); "
       "rollback=failed; automatic-recovery=ok"},
      {Layout::kApplesmcHwmon, "pwm1_enable", EACCES,
       "F0 mode failed: stage=write key=F0Md file=pwm1_enable errno=13 (Permission denied); "
       "rollback=failed; automatic-recovery=ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    DriverTree& tree = machine(row.layout);
    files().fail_writes(tree.file(row.file), row.error);
    EXPECT_EQ(set_speed(0, 2400), failed(row.line));
    EXPECT_FALSE(tree.manual(1));
  }
}

// macsmc_hwmon does not report a fan's mode: the helper must still command
// automatic for real, never pin a fan it cannot show was manual, and not
// refuse fans that idle with a target of 0.
TEST_F(HwmonDeviceTest, NoModeReportAutomaticIsAlwaysCommanded) {
  DriverTree& tree = machine(Layout::kMacsmc, 0);
  tree.add_fan(1, 1200, 5800, 0);
  tree.add_fan(2, 1200, 5800, 0);
  EXPECT_EQ(return_to_automatic(kAllFans), applied("all fans returned to automatic"));
  EXPECT_EQ(new_writes(), (std::vector<std::string>{"fan1_target=0", "fan2_target=0"}));

  EXPECT_EQ(set_speed(1, 2400), applied("fan 1 target applied: 2400 RPM"));
  EXPECT_EQ(new_writes(), std::vector<std::string>{"fan2_target=2400"});
  EXPECT_TRUE(tree.manual(2));
  // A later run cannot see that fan 1 is manual, and commands automatic.
  EXPECT_EQ(return_to_automatic(1), applied("fan 1 returned to automatic"));
  EXPECT_EQ(new_writes(), std::vector<std::string>{"fan2_target=0"});
  EXPECT_FALSE(tree.manual(2));
}

TEST_F(HwmonDeviceTest, NoModeReportRollbackReturnsToAutomatic) {
  struct Row {
    const char* name;
    int error;
    FanTarget target;
    std::string line;
    std::vector<std::string> writes;
    bool manual_after;
  };
  const Row rows[] = {
      {"refused speed",
       EINVAL,
       Rpm{2500},
       "F0 target failed: stage=write key=F0Tg file=fan1_target errno=22 (Invalid argument); "
       "rollback=ok",
       {"fan1_target=2500", "fan1_target=0"},
       false},
      // The driver takes no control of the fan at all: it stays the system's.
      {"control unavailable",
       EOPNOTSUPP,
       Rpm{2500},
       "F0 target failed: stage=write key=F0Tg file=fan1_target errno=95 (Operation not "
       "supported); rollback=ok",
       {"fan1_target=2500"},
       true},
      {"fan without control",
       EACCES,
       Automatic{},
       "F0 mode failed: stage=write key=F0Md file=fan1_target errno=13 (Permission denied); "
       "rollback=ok",
       {"fan1_target=0"},
       true},
      // Nothing shows where the fan is: the line says so.
      {"automatic command failing",
       EIO,
       Automatic{},
       "F0 mode failed: stage=write key=F0Md file=fan1_target errno=5 (Input/output error); "
       "rollback=failed; automatic-recovery=failed; fan states require attention",
       {"fan1_target=0", "fan1_target=0"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fan 1 was left manual at 3000 by an earlier run.
    DriverTree& tree = machine(Layout::kMacsmc, 0);
    tree.add_fan(1, 1200, 5800, 3000, /*manual=*/true);
    tree.refuse_target(1, std::holds_alternative<Rpm>(row.target) ? 2500 : 0, row.error);
    EXPECT_EQ(run(0, row.target), failed(row.line));
    EXPECT_EQ(new_writes(), row.writes);
    EXPECT_EQ(tree.manual(1), row.manual_after);
  }
}

TEST_F(HwmonDeviceTest, NoModeReportWithoutFanControlRefusesToStart) {
  machine(Layout::kMacsmc);
  files().put("module/macsmc_hwmon/parameters/fan_control", "N\n");
  EXPECT_EQ(set_speed(0, 2400),
            failed("stage=open key=AppleSMC driver=macsmc_hwmon fan_control=N"));
  EXPECT_THAT(new_writes(), IsEmpty());
}

TEST_F(HwmonDeviceTest, KeysOutsideTheMapFailWithoutTouchingAFile) {
  for (Layout layout : {Layout::kApplesmc, Layout::kMacsmc}) {
    SCOPED_TRACE(layout_name(layout));
    machine(layout);
    HwmonDevice device(std::make_unique<FakeFiles>(), *find_driver(files()));
    for (const char* key : {"F0Zz", "TC0P", "F0", "FA0Ac", "F0Md "}) {
      EXPECT_EQ(device.number(key), std::nullopt) << key;
      EXPECT_EQ(device.failure(), fmt::format("stage=read key={} refused", key));
    }
    for (const char* key : {"F0Mn", "F0Ac", "F0Mx", "FNum", "F0"}) {
      EXPECT_FALSE(device.write(key, 1300)) << key;
      EXPECT_EQ(device.failure(), fmt::format("stage=write key={} refused", key));
    }
  }
  HwmonDevice applesmc(std::make_unique<FakeFiles>(),
                       Driver{.layout = Layout::kApplesmc, .directory = "d"});
  EXPECT_FALSE(applesmc.write("F0Md", 2));
  EXPECT_EQ(applesmc.failure(), "stage=encode key=F0Md");
  EXPECT_FALSE(applesmc.write("F0Tg", 2400.5));
  EXPECT_EQ(applesmc.failure(), "stage=encode key=F0Tg file=fan1_output");
  // macsmc_hwmon: manual control comes only with a speed, and a target of 0
  // would be the automatic command.
  HwmonDevice macsmc(std::make_unique<FakeFiles>(),
                     Driver{.layout = Layout::kMacsmc, .directory = "d"});
  EXPECT_FALSE(macsmc.write("F0Md", 1));
  EXPECT_EQ(macsmc.failure(), "stage=write key=F0Md file=fan1_target refused");
  EXPECT_FALSE(macsmc.write("F0Tg", 0));
  EXPECT_EQ(macsmc.failure(), "stage=write key=F0Tg file=fan1_target refused");
}

TEST_F(HwmonDeviceTest, FindsTheFirstLayoutInOrder) {
  struct Row {
    const char* name;
    std::function<void(FakeFiles&)> arrange;
    std::optional<Driver> found;
  };
  const Row rows[] = {
      {"nothing", [](FakeFiles&) {}, std::nullopt},
      {"platform device of another name",
       [](FakeFiles& f) { f.put("devices/platform/applesmc.768/name", "other\n"); }, std::nullopt},
      {"ACPI node without the driver",
       [](FakeFiles& f) { f.put("bus/acpi/devices/APP0001:00/path", "\\_SB_.SMC_\n"); },
       std::nullopt},
      {"hwmon entries of other drivers, one without a name",
       [](FakeFiles& f) {
         f.put("class/hwmon/hwmon0/name", "coretemp\n");
         f.make_directory("class/hwmon/hwmon1");
       },
       std::nullopt},
      {"platform applesmc before everything",
       [](FakeFiles& f) {
         f.put("devices/platform/applesmc.768/name", "applesmc\n");
         f.put("bus/acpi/devices/APP0001:00/fan1_input", "1800\n");
         f.put("class/hwmon/hwmon0/name", "applesmc\n");
       },
       Driver{Layout::kApplesmc, "devices/platform/applesmc.768"}},
      {"T2 before hwmon",
       [](FakeFiles& f) {
         f.put("bus/acpi/devices/APP0001:00/fan1_input", "1800\n");
         f.put("class/hwmon/hwmon0/name", "macsmc_hwmon\n");
       },
       Driver{Layout::kApplesmcT2, "bus/acpi/devices/APP0001:00"}},
      {"hwmon applesmc before macsmc_hwmon, by number",
       [](FakeFiles& f) {
         f.put("class/hwmon/hwmon2/name", "macsmc_hwmon\n");
         f.put("class/hwmon/hwmon10/name", "applesmc\n");
         f.put("class/hwmon/hwmon9/name", "macsmc_hwmon\n");
       },
       Driver{Layout::kApplesmcHwmon, "class/hwmon/hwmon10"}},
      {"first macsmc_hwmon by number",
       [](FakeFiles& f) {
         f.put("class/hwmon/hwmon10/name", "macsmc_hwmon\n");
         f.put("class/hwmon/hwmon9/name", "macsmc_hwmon\n");
       },
       Driver{Layout::kMacsmc, "class/hwmon/hwmon9"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFiles files;
    row.arrange(files);
    EXPECT_EQ(find_driver(files), row.found);
  }
}

TEST_F(HwmonDeviceTest, NoDriverNamesWhatWasLookedFor) {
  auto opened = open_device(std::make_unique<FakeFiles>(), "/sys");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "stage=open key=AppleSMC sysfs=/sys looked-for=devices/platform/applesmc.768/name,"
            "bus/acpi/devices/APP0001:00/fan1_input,class/hwmon/hwmon*/name");
}

}  // namespace
}  // namespace vesk::fan::hwmon
