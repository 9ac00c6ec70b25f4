/*
 * Tests the replacement store against a fresh runtime folder for each test. Identifiers remembered
 * by one run are found by later runs of the same session only, and the newest ones are kept up to
 * the capacity. A file that is not a well-formed store is dropped and written anew, and a folder
 * or file that is not plainly the user's own is refused or not written through. Forked runs
 * remembering at once must lose none of each other's ids, and a call that finds the folder locked
 * past the bound goes on without the store.
 */
#include "platform/replacement_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace vesk::notifications {
namespace {

namespace fs = std::filesystem;

// A session is the bus GUID, then a unique connection name; kRestartedServer keeps the GUID and
// changes only the name, and the tests expect that to count as another session too.
constexpr char kSession[] = "0123456789abcdef0123456789abcdef :1.7";
constexpr char kOtherSession[] = "fedcba9876543210fedcba9876543210 :1.7";
constexpr char kRestartedServer[] = "0123456789abcdef0123456789abcdef :1.31";

// A runtime directory of the test's own, as XDG_RUNTIME_DIR names one.
class ReplacementStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-store-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so each test
    // starts from an empty directory of its own.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    runtime_ = pattern;
  }
  void TearDown() override { fs::remove_all(runtime_); }

  std::optional<ReplacementStore> Open(const std::string& session = kSession) {
    return ReplacementStore::Open(runtime_.string(), session);
  }
  // The store, which the test needs to be there.
  ReplacementStore Store(const std::string& session = kSession) {
    std::optional<ReplacementStore> store = Open(session);
    if (!store) {
      ADD_FAILURE() << "no store in " << runtime_;
      // ADD_FAILURE does not leave the function, and there is no store to return, so the test
      // process ends here.
      std::abort();
    }
    return std::move(*store);
  }
  fs::path Folder() const { return runtime_ / ReplacementStore::kFolderName; }
  fs::path File() const { return Folder() / ReplacementStore::kFileName; }
  std::string FileText() const {
    std::ifstream in(File());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Overwrites the store's file behind its back, as damage or a foreign writer would.
  void WriteFile(const std::string& text) const {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << text;
  }

  fs::path runtime_;
};

TEST_F(ReplacementStoreTest, ALaterRunFindsTheIdAnEarlierOneRemembered) {
  Store().Remember("build", 7);
  auto later = Store();
  EXPECT_EQ(later.Find("build"), 7u);
  EXPECT_EQ(later.Find("other"), std::nullopt);
  later.Remember("build", 9);
  EXPECT_EQ(Store().Find("build"), 9u);
  // Identifiers differing only after a NUL are two identifiers.
  later.Remember(std::string("a\0b", 3), 3);
  // The two differ only after the NUL, so a key cut at the first NUL would merge them into one
  // identifier.
  EXPECT_EQ(Store().Find(std::string("a\0c", 3)), std::nullopt);
  EXPECT_EQ(Store().Find(std::string("a\0b", 3)), 3u);
}

TEST_F(ReplacementStoreTest, FolderAndFileAreTheUsersAloneAndHoldNoText) {
  Store().Remember("secret build name", 5);
  struct stat info{};
  ASSERT_EQ(::lstat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The malformed cases below show entries keyed by 64 hexadecimal digits, so an identifier's own
  // words never reach the file.
  EXPECT_EQ(FileText().find("secret"), std::string::npos);
  // A write leaves no temporary file of this name behind.
  EXPECT_FALSE(fs::exists(Folder() / "replacements.new"));
}

TEST_F(ReplacementStoreTest, AnotherSessionOrARestartedServerFindsNothing) {
  Store().Remember("build", 7);
  EXPECT_EQ(Store(kOtherSession).Find("build"), std::nullopt);
  EXPECT_EQ(Store(kRestartedServer).Find("build"), std::nullopt);
  // The new session's ids replace the old session's.
  Store(kOtherSession).Remember("lint", 2);
  EXPECT_EQ(Store(kOtherSession).Find("lint"), 2u);
  EXPECT_EQ(Store().Find("build"), std::nullopt);
}

TEST_F(ReplacementStoreTest, KeepsTheNewestIdentifiersUpToItsCapacity) {
  auto store = Store();
  for (std::uint32_t i = 1; i <= ReplacementStore::kCapacity; ++i) {
    store.Remember("n" + std::to_string(i), i);
  }
  // Shown again, n1 is the newest: n2, the oldest now, makes room.
  store.Remember("n1", 100);
  // All kCapacity slots are full, so this one more entry evicts the least recently remembered, n2,
  // while n3 and the rest stay.
  store.Remember("extra", 200);
  EXPECT_EQ(store.Find("n1"), 100u);
  EXPECT_EQ(store.Find("n2"), std::nullopt);
  EXPECT_EQ(store.Find("n3"), 3u);
  EXPECT_EQ(store.Find("extra"), 200u);
  EXPECT_LT(FileText().size(), 8192u);
}

TEST_F(ReplacementStoreTest, AFileThatIsNotOneOfOursIsIgnoredAndReplaced) {
  // A well-formed file starts with a format line and a session line; each case breaks that or an
  // entry in one way.
  const std::string header =
      "vesk-notifications replacements 1\nsession " + std::string(kSession) + "\n";
  const std::string key(64, 'a');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"garbage", "\x01\x02 not ours\n"},
      {"other format version",
       "vesk-notifications replacements 2\nsession " + std::string(kSession) + "\n" + key + " 5\n"},
      {"cut short", header + key + " 5"},
      {"key not hexadecimal", header + std::string(64, 'z') + " 5\n"},
      {"id not a number", header + key + " five\n"},
      {"id zero", header + key + " 0\n"},
      {"id too large", header + key + " 4294967296\n"},
      {"too large to be ours", header + std::string(20000, '#') + "\n"},
  };
  // Each case starts over: a real file holding "earlier" is overwritten with the case's text. The
  // store must then find nothing and still write a good file. The too-large id, 4294967296, is one
  // past the uint32 range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    Store().Remember("earlier", 1);
    WriteFile(c.text);
    auto store = Store();
    EXPECT_EQ(store.Find("earlier"), std::nullopt);
    store.Remember("build", 4);
    EXPECT_EQ(Store().Find("build"), 4u);
  }
}

TEST_F(ReplacementStoreTest, AFolderThatIsNotSafelyOursIsNoStore) {
  const fs::path elsewhere = runtime_ / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const struct {
    const char* name;
    void (*make)(const fs::path& folder, const fs::path& elsewhere);
  } cases[] = {
      {"readable by others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0755);
       }},
      {"a symlink to a folder",
       [](const fs::path& folder, const fs::path& target) {
         fs::create_directory_symlink(target, folder);
       }},
      {"a file", [](const fs::path& folder, const fs::path&) { std::ofstream(folder) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    c.make(Folder(), elsewhere);
    // A loose mode, a symlink or a plain file in the folder's place each make Open return nothing.
    EXPECT_FALSE(Open());
  }
  fs::remove_all(Folder());
  // An empty runtime path and one whose parent is missing are refused as well; Open does not
  // create the parent.
  EXPECT_FALSE(ReplacementStore::Open("", kSession));
  EXPECT_FALSE(ReplacementStore::Open((runtime_ / "missing" / "deeper").string(), kSession));
  // The symlink case wrote nothing into its target.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ReplacementStoreTest, AFileThatIsASymlinkIsNeitherReadNorWrittenThrough) {
  // Opening first creates the folder, so the link can be placed where the file goes.
  ASSERT_TRUE(Open());
  const fs::path target = runtime_ / "target";
  std::ofstream(target) << "vesk-notifications replacements 1\nsession " << kSession << "\n"
                        << std::string(64, 'a') << " 5\n";
  const std::string before = [&] {
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  fs::create_symlink(target, File());
  auto store = Store();
  store.Remember("build", 4);
  EXPECT_EQ(Store().Find("build"), 4u);
  // The write replaced the link with a file of its own; the target keeps its old bytes.
  EXPECT_FALSE(fs::is_symlink(File()));
  std::ifstream in(target);
  std::stringstream after;
  after << in.rdbuf();
  EXPECT_EQ(after.str(), before);
}

TEST_F(ReplacementStoreTest, RunsAtOnceLoseNoneOfEachOthersIds) {
  ASSERT_TRUE(Open());
  constexpr int kRuns = 8;
  constexpr int kEach = 8;
  pid_t children[kRuns] = {};
  for (int run = 0; run < kRuns; ++run) {
    children[run] = ::fork();
    ASSERT_GE(children[run], 0);
    if (children[run] == 0) {
      auto store = ReplacementStore::Open(runtime_.string(), kSession);
      // _exit ends the child without running the destructors and exit handlers it inherited by
      // fork from the test process.
      if (!store) ::_exit(1);
      for (int i = 0; i < kEach; ++i) {
        // The ids run * kEach + i + 1 go from 1 to 64 and are never 0; for example, run 2, i 3
        // gives 2 * 8 + 3 + 1 = 20.
        store->Remember("run" + std::to_string(run) + "-" + std::to_string(i),
                        static_cast<std::uint32_t>(run * kEach + i + 1));
      }
      ::_exit(0);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = Store();
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(store.Find("run" + std::to_string(run) + "-" + std::to_string(i)),
                static_cast<std::uint32_t>(run * kEach + i + 1));
    }
  }
}

TEST_F(ReplacementStoreTest, GivesUpOnARunThatHoldsTheStoreTooLong) {
  auto store = Store();
  store.Remember("build", 7);
  const int held = ::open(Folder().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // The store's calls are expected to contend for this exclusive lock on the folder and to give up
  // once their bound passes.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Held past the bound: the run goes on without the store.
  EXPECT_EQ(store.Find("build"), std::nullopt);
  store.Remember("lint", 3);
  ::flock(held, LOCK_UN);
  ::close(held);
  // Once the lock is released, the earlier id is found again, and the one remembered while the
  // folder was locked was dropped, not queued.
  EXPECT_EQ(store.Find("build"), 7u);
  EXPECT_EQ(store.Find("lint"), std::nullopt);
}

}  // namespace
}  // namespace vesk::notifications
