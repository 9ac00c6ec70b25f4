#include "sim/simulated_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vesk::smc::sim {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A two-fan machine as a driver's files show it.
class SimulatedTree : public ::testing::Test {
 protected:
  SimulatedTree() : machine_(default_machine(2, "fpe2")) {}

  SimulatedFiles& files(DriverOptions options) {
    files_ = std::make_unique<SimulatedFiles>(&machine_, options, nullptr);
    return *files_;
  }
  double value(const std::string& key) const { return machine_.keys.at(key).value; }

  Machine machine_;

 private:
  std::unique_ptr<SimulatedFiles> files_;
};

TEST_F(SimulatedTree, EachFaceHasItsKernelsShape) {
  struct Row {
    const char* name;
    Face face;
    std::string fans;         // where the fan files are
    std::string class_entry;  // the class entry of the SMC's hwmon device
    bool bare_class_entry;    // the old registration's: no name, no fans
  };
  const Row rows[] = {
      {"applesmc", Face::kApplesmc, "devices/platform/applesmc.768", "class/hwmon/hwmon2", true},
      {"applesmc-hwmon", Face::kApplesmcHwmon, "devices/platform/applesmc.768/hwmon/hwmon2",
       "class/hwmon/hwmon2", false},
      {"applesmc-t2", Face::kApplesmcT2, "bus/acpi/devices/APP0001:00", "", false},
      {"macsmc", Face::kMacsmc, "devices/platform/soc/23e400000.smc/macsmc_hwmon/hwmon/hwmon0",
       "class/hwmon/hwmon0", false},
      {"macsmc-acpi", Face::kMacsmcAcpi, "devices/platform/APP0001:00/macsmc_hwmon/hwmon/hwmon2",
       "class/hwmon/hwmon2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(face_from_name(row.name), row.face);
    SimulatedFiles& tree = files({.face = row.face});
    auto names = tree.list(row.fans);
    ASSERT_TRUE(names);
    EXPECT_THAT(*names, IsSupersetOf({"fan1_input", "fan2_input", "uevent", "power"}));
    if (!row.class_entry.empty()) {
      auto held = tree.directory(row.class_entry);
      ASSERT_TRUE(held);
      EXPECT_EQ((*held)->read("name").has_value(), !row.bare_class_entry);
      EXPECT_EQ((*held)->read("fan1_input").has_value(), !row.bare_class_entry);
    }
    // The ACPI node is there on every T2 Mac, with fans only for applesmc.
    if (row.face == Face::kMacsmcAcpi) {
      auto node = tree.list("bus/acpi/devices/APP0001:00");
      ASSERT_TRUE(node);
      EXPECT_THAT(*node, Contains("hid"));
      EXPECT_THAT(*node, Not(Contains("fan1_input")));
    }
  }
  // From 7.3 the platform device keeps its name, without fans beside it.
  SimulatedFiles& hwmon = files({.face = Face::kApplesmcHwmon});
  EXPECT_EQ(hwmon.read("devices/platform/applesmc.768/name"), "applesmc\n");
  EXPECT_THAT(*hwmon.list("devices/platform/applesmc.768"), Not(Contains("fan1_input")));
  EXPECT_EQ(hwmon.read("class/hwmon/hwmon2/fan1_input"), "1800\n");
  EXPECT_EQ(hwmon.read("class/hwmon/hwmon2").error(), ELOOP);
}

TEST_F(SimulatedTree, MacsmcCarriesOutZeroOnlyWhileItsFlagSaysManual) {
  machine_.keys["F0Md"].value = 1;
  machine_.keys["F0Tg"].value = 3000;
  {
    // Loaded since the fan went manual: its flag says so.
    SimulatedFiles& tree = files({.face = Face::kMacsmc});
    ASSERT_TRUE(tree.write("class/hwmon/hwmon0/fan1_target", "0\n"));
    EXPECT_EQ(value("F0Md"), 0);
  }
  machine_.keys["F0Md"].value = 1;
  SimulatedFiles& tree = files({.face = Face::kMacsmc, .stale_flag = true});
  ASSERT_TRUE(tree.write("class/hwmon/hwmon0/fan1_target", "0\n"));
  EXPECT_EQ(value("F0Md"), 1);
  ASSERT_TRUE(tree.write("class/hwmon/hwmon0/fan1_target", "3000\n"));
  ASSERT_TRUE(tree.write("class/hwmon/hwmon0/fan1_target", "0\n"));
  EXPECT_EQ(value("F0Md"), 0);
  // Neither a value outside [min, max] nor one in it for a fan without a
  // mode key, whose target is read-only.
  EXPECT_EQ(tree.write("class/hwmon/hwmon0/fan1_target", "900\n").error(), EINVAL);
  machine_.keys.erase("F1Md");
  EXPECT_EQ(tree.write("class/hwmon/hwmon0/fan2_target", "3000\n").error(), EACCES);
}

TEST_F(SimulatedTree, FanControlOffRefusesAsEachKernelDoes) {
  for (auto [control, error] : {std::pair{FanControl::kOffReadOnly, EACCES},
                                std::pair{FanControl::kOffWritable, EOPNOTSUPP}}) {
    SCOPED_TRACE(error);
    SimulatedFiles& tree = files({.face = Face::kMacsmcAcpi, .fan_control = control});
    EXPECT_EQ(tree.read("module/macsmc_hwmon/parameters/fan_control"), "N\n");
    for (const char* value : {"0\n", "3000\n"}) {
      EXPECT_EQ(tree.write("class/hwmon/hwmon2/fan1_target", value).error(), error);
    }
    EXPECT_EQ(value("F0Md"), 0);
    EXPECT_EQ(value("F0Tg"), 1800);
  }
}

}  // namespace
}  // namespace vesk::smc::sim
