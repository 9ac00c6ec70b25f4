/*
 * Tests main_with and parse_request through a fixture that builds a HelperSystem around an
 * in-memory fan device, a lock path in a fresh temporary directory and a string stream for the
 * output line. Each test runs the entry, then checks the exit status, the exact output line, how
 * often the SMC opener was called and what became of the lock file. The lent device records at its
 * destruction whether the lock was still held, and lock_is_held probes the lock from outside, so
 * together they check the order in which resources are taken and released. Tests that must get
 * past the lock skip unless the process runs as root.
 */
#include "entry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "privileged/fan/testing/memory_device.h"

namespace vesk::fan {
namespace {

using testing::MemoryDevice;

// A lock file counts only when root owns it, so a run that gets past the
// lock needs the tests to run as root.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the lock file must be owned by root"

// The usage line exactly as printed; kUsageLine leaves out the line break, so it is added here.
const std::string kUsage = std::string(kUsageLine) + "\n";
const std::string kNotRootOnly =
    "fan lock unavailable: lock file is not root-only; no writes performed\n";

// Builds the line expected when the lock file cannot be opened, from an errno value; the text
// comes from std::strerror, so it matches the platform's own wording.
std::string unavailable(int error) {
  return fmt::format("fan lock unavailable: {} (os error {}); no writes performed\n",
                     std::strerror(error), error);
}

// The SMC as the entry sees it: the fixture's memory device, lent out for
// the run. Closing it checks that the lock is still held at that moment.
class LentDevice final : public Device {
 public:
  // Forwards every call to the fixture's device by reference, so writes made during a run stay
  // visible to the test after the entry has destroyed this wrapper.
  LentDevice(MemoryDevice& device, std::function<void()> on_close)
      : device_(device), on_close_(std::move(on_close)) {}
  // Destroying the unique_ptr is how the entry closes the SMC, so on_close runs at the exact
  // moment of closing.
  ~LentDevice() override { on_close_(); }
  std::optional<double> number(std::string_view key) override { return device_.number(key); }
  bool write(std::string_view key, double value) override { return device_.write(key, value); }
  std::optional<std::string> failure() const override { return device_.failure(); }

 private:
  MemoryDevice& device_;
  std::function<void()> on_close_;
};

class FanEntryTest : public ::testing::Test {
 public:
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array. The directory
  // is new, so no lock file exists when a test starts. The device has two fans, indices 0 and 1,
  // so index 3 is refused and a request of 20000 RPM is clamped to 6000.
  void SetUp() override {
    char pattern[] = "/tmp/vesk-fan-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    lock_path = directory_ + "/io.vesk.fan.lock";
    device.set("FNum", 2);
    device.set_fan(0, 1800, 1200, 6000, 1800, 0);
    device.set_fan(1, 1800, 1200, 6000, 1800, 0);
  }
  // Removes the lock file together with any link, FIFO or directory a test made beside it.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Built fresh on each call, so a test that changes user or lock_path before run() is seen by
  // that run. The opener counts its calls, answers smc_failure when it is set, and otherwise marks
  // the SMC open and lends the device.
  HelperSystem system() {
    return HelperSystem{
        .lock_path = lock_path,
        .effective_user_id = user,
        .open_smc = [this]() -> std::expected<std::unique_ptr<Device>, std::string> {
          ++smc_opens;
          if (smc_failure) return std::unexpected(*smc_failure);
          smc_open = true;
          // The close callback samples the lock before it clears smc_open, so lock_held_at_close
          // shows whether the lock outlived the SMC.
          return std::make_unique<LentDevice>(device, [this] {
            lock_held_at_close = lock_is_held();
            smc_open = false;
          });
        },
        .sysfs_root = {},
        .out = &out};
  }

  // Clearing the stream first makes out hold only the one line of this run.
  int run(std::vector<std::string> arguments) {
    out.str("");
    return main_with(arguments, system());
  }

  // True when another open file description cannot take the lock now.
  bool lock_is_held() const {
    // A read-only open is enough for flock. A missing file returns false, so a run that never
    // created the lock counts as not holding it.
    int probe = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return false;
    // errno is read only when flock fails, and only EWOULDBLOCK counts as held; any other error
    // reports the lock as free. flock belongs to the open file description, so this probe contends
    // even with a lock the entry took in this same process.
    bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return held;
  }

  void place_lock_file(mode_t mode) {
    // O_EXCL fails when the path already exists. The chmod sets the exact mode afterwards because
    // the umask may have removed bits when the file was created.
    int made = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0) << std::strerror(errno);
    ::close(made);
    ASSERT_EQ(::chmod(lock_path.c_str(), mode), 0);
  }

  std::string lock_path;
  uid_t user = 0;
  MemoryDevice device;
  std::ostringstream out;
  int smc_opens = 0;
  std::optional<std::string> smc_failure;
  std::optional<bool> lock_held_at_close;
  bool smc_open = false;
  std::string directory_;
};

// Every invalid row must exit with status 2 and print the usage line, without opening the SMC or
// creating the lock file, so arguments are checked before the root check and the lock.
TEST_F(FanEntryTest, AcceptsOnlyTheStrictGrammar) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
  };
  // Rows cover the argument count, the exact spelling and case of the command and subject, the
  // index range and format, the target range and format, and byte sequences that are not valid
  // UTF-8, including one after an otherwise valid request.
  const Row invalid[] = {
      {"no arguments", {}},
      {"command alone", {"privileged-helper"}},
      {"target missing", {"privileged-helper", "fan", "0"}},
      {"fifth argument", {"privileged-helper", "fan", "0", "auto", "extra"}},
      {"other command", {"Privileged-helper", "fan", "0", "auto"}},
      {"other subject", {"privileged-helper", "fans", "0", "auto"}},
      {"index 4", {"privileged-helper", "fan", "4", "auto"}},
      {"index -2", {"privileged-helper", "fan", "-2", "auto"}},
      {"index 00", {"privileged-helper", "fan", "00", "auto"}},
      {"index +1", {"privileged-helper", "fan", "+1", "auto"}},
      {"index -0", {"privileged-helper", "fan", "-0", "auto"}},
      {"index trailing space", {"privileged-helper", "fan", "1 ", "auto"}},
      {"index empty", {"privileged-helper", "fan", "", "auto"}},
      {"target 499", {"privileged-helper", "fan", "0", "499"}},
      {"target 20001", {"privileged-helper", "fan", "0", "20001"}},
      {"target leading zero", {"privileged-helper", "fan", "0", "0500"}},
      {"target six digits", {"privileged-helper", "fan", "0", "100000"}},
      {"target two digits", {"privileged-helper", "fan", "0", "99"}},
      {"target Auto", {"privileged-helper", "fan", "0", "Auto"}},
      {"target AUTO", {"privileged-helper", "fan", "0", "AUTO"}},
      {"target exponent", {"privileged-helper", "fan", "0", "1e3"}},
      {"target signed", {"privileged-helper", "fan", "0", "+2000"}},
      {"target leading space", {"privileged-helper", "fan", "0", " 2000"}},
      {"target empty", {"privileged-helper", "fan", "0", ""}},
      {"not UTF-8 in the target", {"privileged-helper", "fan", "0", "\xff"}},
      {"not UTF-8 in the command", {"privileged-helper\xc0\xaf", "fan", "0", "auto"}},
      {"not UTF-8 after a valid request",
       {"privileged-helper", "fan", "0", "auto", "\xed\xa0\x80"}},
  };
  for (const Row& row : invalid) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.arguments), kStatusUsage);
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_EQ(smc_opens, 0);
    EXPECT_FALSE(std::filesystem::exists(lock_path)) << "the lock was taken";
  }
}

// parse_request takes only the arguments after "privileged-helper". -1 maps to kAllFans, and the
// bounds 500 and 20000 are both accepted.
TEST_F(FanEntryTest, ParsesTheRequest) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    FanRequest request;
  };
  const Row rows[] = {
      {"all fans automatic", {"fan", "-1", "auto"}, {.index = kAllFans, .target = Automatic{}}},
      {"lowest", {"fan", "0", "500"}, {.index = 0, .target = Rpm{500}}},
      {"highest", {"fan", "3", "20000"}, {.index = 3, .target = Rpm{20000}}},
      {"four digits", {"fan", "2", "2400"}, {.index = 2, .target = Rpm{2400}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_request(row.arguments), row.request);
  }
}

// "clamped" asks all fans for 20000 RPM and gets the device's 6000. "refused" names fan 3, which
// does not exist, and ends with status 4 and nothing written.
TEST_F(FanEntryTest, RunsAValidRequestAndPrintsItsOutcome) {
  SKIP_UNLESS_ROOT();
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* line;
  };
  const Row rows[] = {
      {"one fan",
       {"privileged-helper", "fan", "0", "2400"},
       kStatusApplied,
       "fan 0 target applied: 2400 RPM\n"},
      {"clamped",
       {"privileged-helper", "fan", "-1", "20000"},
       kStatusApplied,
       "all fans target applied: 6000 RPM\n"},
      {"automatic",
       {"privileged-helper", "fan", "1", "auto"},
       kStatusApplied,
       "fan 1 returned to automatic\n"},
      {"refused",
       {"privileged-helper", "fan", "3", "500"},
       kStatusFailed,
       "fan index does not exist; no writes performed\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.arguments), row.status);
    EXPECT_EQ(out.str(), row.line);
  }
}

// Refusing writes to F0Tg makes the change fail; the line names the key and the rollback result,
// and the status is 4.
TEST_F(FanEntryTest, FailedChangeEndsWithStatusFour) {
  SKIP_UNLESS_ROOT();
  device.refuse_writes("F0Tg");
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusFailed);
  EXPECT_EQ(out.str(),
            "F0 target failed: SMC write failed without diagnostic details; rollback=ok\n");
}

// One SMC open, the lock still held when the SMC closed, and nothing held afterwards.
TEST_F(FanEntryTest, HoldsTheLockUntilTheSmcIsClosed) {
  SKIP_UNLESS_ROOT();
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusApplied);
  EXPECT_EQ(smc_opens, 1);
  EXPECT_EQ(lock_held_at_close, true);
  EXPECT_FALSE(lock_is_held());
}

// Three runs share one watched stream: an SMC that cannot be opened, a success and a refused
// write. Each run flushes exactly once, and each flush must find the SMC closed and the lock free.
TEST_F(FanEntryTest, WritesTheLineOnlyOnceTheSmcIsClosedAndTheLockReleased) {
  SKIP_UNLESS_ROOT();
  // A host that leaves the line unread must find nothing held meanwhile.
  struct Watching : std::stringbuf {
    std::function<void()> on_flush;
    // Runs at every flush of the line stream, before the buffered text is kept.
    int sync() override {
      on_flush();
      return std::stringbuf::sync();
    }
  } watching;
  std::ostream line(&watching);
  std::vector<std::pair<bool, bool>> held_at_flush;  // (SMC open, lock held)
  watching.on_flush = [&] { held_at_flush.emplace_back(smc_open, lock_is_held()); };
  HelperSystem watched = system();
  watched.out = &line;
  std::vector<std::string> change{"privileged-helper", "fan", "0", "2400"};
  // The opener reads smc_failure when it is called, so changing it between calls changes only the
  // next run.
  smc_failure = "stage=open key=AppleSMC";
  EXPECT_EQ(main_with(change, watched), kStatusCannotStart);
  smc_failure.reset();
  EXPECT_EQ(main_with(change, watched), kStatusApplied);
  device.refuse_writes("F0Tg");
  EXPECT_EQ(main_with(change, watched), kStatusFailed);
  using Held = std::pair<bool, bool>;
  EXPECT_THAT(held_at_flush,
              ::testing::ElementsAre(Held{false, false}, Held{false, false}, Held{false, false}));
  EXPECT_THAT(watching.str(), ::testing::StartsWith("stage=open key=AppleSMC; no writes performed\n"
                                                    "fan 0 target applied: 2400 RPM\n"
                                                    "F0 target failed:"));
}

// The created lock file must be a regular file with mode 0600 and stay empty; the second run must
// accept the file as it already exists.
TEST_F(FanEntryTest, CreatesAMissingLockFileRootOnlyAndNeverWritesIt) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusApplied);
  struct stat info{};
  ASSERT_EQ(::stat(lock_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  // The next run uses the file as it is.
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "auto"}), kStatusApplied);
}

TEST_F(FanEntryTest, CreatesTheLockFileRootOnlyWhateverTheCallersUmask) {
  SKIP_UNLESS_ROOT();
  // With umask 0277, a file created with 0600 would end up 0400 (0600 & ~0277), yet the test
  // expects 0600. umask returns the mask it replaces, so after shows what the run left in force,
  // which must still be 0277.
  const mode_t callers = ::umask(0277);
  const int status = run({"privileged-helper", "fan", "0", "2400"});
  const mode_t after = ::umask(callers);
  EXPECT_EQ(status, kStatusApplied);
  EXPECT_EQ(out.str(), "fan 0 target applied: 2400 RPM\n");
  struct stat info{};
  ASSERT_EQ(::stat(lock_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(after, 0277u) << "the caller's umask was not given back";
}

// Only effective_user_id changes, so this runs without real root. No lock file is made, so the
// root check comes before the lock but after argument parsing.
TEST_F(FanEntryTest, RefusesToRunWithoutRoot) {
  user = 501;
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusCannotStart);
  EXPECT_EQ(out.str(), "fan helper requires root; no writes performed\n");
  EXPECT_EQ(smc_opens, 0);
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  // A bad command line is reported first, root or not.
  EXPECT_EQ(run({"privileged-helper", "fan", "0"}), kStatusUsage);
  EXPECT_EQ(out.str(), kUsage);
}

// No root is needed here: every row fails before the SMC, either on the file's mode, link count or
// type, or when it is opened. A symbolic link is refused at open with ELOOP instead of being
// followed.
TEST_F(FanEntryTest, RefusesLockFilesThatAreNotRootOnly) {
  struct Row {
    const char* name;
    std::function<void(FanEntryTest&)> arrange;
    std::string line;
  };
  const Row rows[] = {
      {"readable by others", [](FanEntryTest& t) { t.place_lock_file(0644); }, kNotRootOnly},
      {"group writable", [](FanEntryTest& t) { t.place_lock_file(0620); }, kNotRootOnly},
      {"owner executable", [](FanEntryTest& t) { t.place_lock_file(0700); }, kNotRootOnly},
      {"second hard link",
       [](FanEntryTest& t) {
         t.place_lock_file(0600);
         ASSERT_EQ(::link(t.lock_path.c_str(), (t.lock_path + ".other").c_str()), 0);
       },
       kNotRootOnly},
      {"FIFO", [](FanEntryTest& t) { ASSERT_EQ(::mkfifo(t.lock_path.c_str(), 0600), 0); },
       kNotRootOnly},
      {"symbolic link",
       [](FanEntryTest& t) {
         std::string real = t.lock_path + ".real";
         int made = ::open(real.c_str(), O_RDWR | O_CREAT, 0600);
         ASSERT_GE(made, 0);
         ::close(made);
         ASSERT_EQ(::symlink(real.c_str(), t.lock_path.c_str()), 0);
       },
       unavailable(ELOOP)},
      {"directory", [](FanEntryTest& t) { ASSERT_EQ(::mkdir(t.lock_path.c_str(), 0700), 0); },
       unavailable(EISDIR)},
      {"missing directory", [](FanEntryTest& t) { t.lock_path += ".d/io.vesk.fan.lock"; },
       unavailable(ENOENT)},
  };
  // Each row starts from an empty directory and the original path, because earlier rows leave
  // files behind or lengthen lock_path.
  const std::string original_path = lock_path;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directory(directory_);
    lock_path = original_path;
    smc_opens = 0;
    row.arrange(*this);
    EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusCannotStart);
    EXPECT_EQ(out.str(), row.line);
    EXPECT_EQ(smc_opens, 0);
  }
}

// Mode 0600 alone is not enough: a lock file owned by another user is refused as not root-only.
TEST_F(FanEntryTest, RefusesALockFileOwnedByAnotherUser) {
  SKIP_UNLESS_ROOT();
  place_lock_file(0600);
  ASSERT_EQ(::chown(lock_path.c_str(), 65534, 0), 0);
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusCannotStart);
  EXPECT_EQ(out.str(), kNotRootOnly);
  EXPECT_EQ(smc_opens, 0);
}

// The set-user-ID bit on an otherwise root-only file does not get it refused; the run succeeds.
TEST_F(FanEntryTest, AcceptsSpecialBitsOnARootOnlyLockFile) {
  SKIP_UNLESS_ROOT();
  place_lock_file(04600);
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusApplied);
  EXPECT_EQ(out.str(), "fan 0 target applied: 2400 RPM\n");
}

// The holder's exclusive lock makes the run exit with status 75 without opening the SMC. Once the
// holder closes its descriptor, the same request succeeds.
TEST_F(FanEntryTest, AnotherChangeHoldingTheLockMakesItBusy) {
  SKIP_UNLESS_ROOT();
  place_lock_file(0600);
  // flock belongs to the open file description, so a second open in this
  // process contends exactly as another helper process would.
  int holder = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusBusy);
  EXPECT_EQ(out.str(),
            "fan_busy: another fan change is in progress; refresh before trying again\n");
  EXPECT_EQ(smc_opens, 0);
  ::close(holder);
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusApplied);
}

// When the opener fails, the run exits with status 3, prints the opener's text with the no-writes
// suffix and leaves the lock free.
TEST_F(FanEntryTest, UnreachableSmcReleasesTheLock) {
  SKIP_UNLESS_ROOT();
  smc_failure = "stage=open key=AppleSMC";
  EXPECT_EQ(run({"privileged-helper", "fan", "0", "2400"}), kStatusCannotStart);
  EXPECT_EQ(out.str(), "stage=open key=AppleSMC; no writes performed\n");
  EXPECT_EQ(smc_opens, 1);
  EXPECT_FALSE(lock_is_held());
}

// With no opener set and sysfs_root given, the entry uses the hwmon drivers. An empty applesmc
// directory first gets a diagnostic that lists every pattern searched. Once fan1_* files exist,
// fan index 0 is driven through them: manual mode goes to 1 and the output to 2400.
TEST_F(FanEntryTest, WithoutAnSmcOpenerUsesTheDriversUnderTheSysfsRoot) {
  SKIP_UNLESS_ROOT();
  const std::string sysfs = directory_ + "/sys";
  const std::string fans = sysfs + "/devices/platform/applesmc.768";
  std::filesystem::create_directories(fans);
  auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(fans + "/" + name) << content;
  };
  auto content = [&](const std::string& name) {
    std::ifstream in(fans + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  HelperSystem linux_system = system();
  linux_system.open_smc = nullptr;
  linux_system.sysfs_root = sysfs;
  std::vector<std::string> change{"privileged-helper", "fan", "0", "2400"};

  EXPECT_EQ(main_with(change, linux_system), kStatusCannotStart);
  EXPECT_EQ(out.str(), fmt::format("stage=open key=AppleSMC sysfs={} "
                                   "looked-for=devices/platform/applesmc.768/fan*_input,"
                                   "bus/acpi/devices/APP0001:00/fan*_input,"
                                   "class/hwmon/hwmon*/fan*_input "
                                   "hwmon-names=applesmc,macsmc_hwmon; no writes performed\n",
                                   sysfs));

  put("name", "applesmc\n");
  // Each pair holds a file suffix and its value, written as fan1_<suffix> with a trailing line
  // break.
  for (auto [file, value] : {std::pair{"input", "1800"},
                             {"min", "1200"},
                             {"max", "6000"},
                             {"output", "1800"},
                             {"manual", "0"}}) {
    put(fmt::format("fan1_{}", file), fmt::format("{}\n", value));
  }
  // main_with does not clear out the way run() does, so the first run's diagnostic is removed
  // here.
  out.str("");
  EXPECT_EQ(main_with(change, linux_system), kStatusApplied);
  EXPECT_EQ(out.str(), "fan 0 target applied: 2400 RPM\n");
  EXPECT_EQ(content("fan1_manual"), "1\n");
  EXPECT_EQ(content("fan1_output"), "2400\n");
  EXPECT_FALSE(lock_is_held());
}

// overflow returning eof makes every write fail. That sets badbit, which throws because of
// exceptions(badbit). The entry must still return its status for both a usage error and a change,
// and the change must still reach the device.
TEST_F(FanEntryTest, FailingOutputChangesNothingElse) {
  SKIP_UNLESS_ROOT();
  // A stream that throws on failure, as a caller's broken standard output
  // may be configured: the run must still end normally with its status.
  struct Failing : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
  } broken;
  std::ostream failing(&broken);
  failing.exceptions(std::ios::badbit);
  HelperSystem broken_output = system();
  broken_output.out = &failing;
  std::vector<std::string> usage{"nonsense"};
  EXPECT_EQ(main_with(usage, broken_output), kStatusUsage);
  std::vector<std::string> change{"privileged-helper", "fan", "0", "2400"};
  EXPECT_EQ(main_with(change, broken_output), kStatusApplied);
  EXPECT_EQ(device.value("F0Tg"), 2400);
}

}  // namespace
}  // namespace vesk::fan
