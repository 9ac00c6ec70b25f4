/*
 * Tests PosixFiles against a real directory tree. Each test gets a fresh mkdtemp directory that
 * already contains hwmon/hwmon0, and TearDown removes it. The `put` and `content` helpers touch
 * the disk directly rather than going through PosixFiles, so every effect is checked independently
 * of the code under test. The cases cover four behaviours: whole-value writes that never create
 * files, directory links followed mid-path while a final link is refused, the read cap and
 * listing, and a held directory staying bound and refusing anything but plain names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "privileged/hwmon/files.h"

namespace vesk::fan::hwmon {
namespace {

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-hwmon-files-XXXXXX";
    // mkdtemp fills in the XXXXXX in `pattern` itself, so `root_` takes the name of the directory
    // it actually created.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/hwmon/hwmon0");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void put(const std::string& path, const std::string& content) {
    // The temporary stream flushes and closes at the end of this statement, before the code under
    // test runs.
    std::ofstream(root_ + "/" + path, std::ios::binary) << content;
  }
  std::string content(const std::string& path) {
    std::ifstream in(root_ + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
};

TEST_F(PosixFilesTest, WriteReplacesTheWholeValueAndNeverCreates) {
  PosixFiles files(root_);
  put("hwmon/hwmon0/fan1_output", "12345\n");
  ASSERT_TRUE(files.write("hwmon/hwmon0/fan1_output", "800\n"));
  // Without truncation, writing "800\n" over "12345\n" would leave "800\n5\n".
  EXPECT_EQ(content("hwmon/hwmon0/fan1_output"), "800\n");
  EXPECT_EQ(files.read("hwmon/hwmon0/fan1_output"), "800\n");

  EXPECT_EQ(files.write("hwmon/hwmon0/fan2_output", "800\n"), std::unexpected(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/hwmon/hwmon0/fan2_output"));
  // The failed write left nothing behind for a later read to find.
  EXPECT_EQ(files.read("hwmon/hwmon0/fan2_output"), std::unexpected(ENOENT));
}

TEST_F(PosixFilesTest, FollowsLinkedDirectoriesButNeverALinkedFile) {
  PosixFiles files(root_);
  put("hwmon/hwmon0/fan1_input", "1800\n");
  std::filesystem::create_directories(root_ + "/class");
  std::filesystem::create_directory_symlink(root_ + "/hwmon/hwmon0", root_ + "/class/hwmon3");
  // The link is a middle component, so it is followed.
  EXPECT_EQ(files.read("class/hwmon3/fan1_input"), "1800\n");
  std::filesystem::create_symlink(root_ + "/hwmon/hwmon0/fan1_input", root_ + "/link");
  EXPECT_EQ(files.read("link"), std::unexpected(ELOOP));
  EXPECT_EQ(files.write("link", "0\n"), std::unexpected(ELOOP));
  // The refused write through the link did not touch its target.
  EXPECT_EQ(content("hwmon/hwmon0/fan1_input"), "1800\n");
}

TEST_F(PosixFilesTest, ReadsAtMostOnePageAndListsNames) {
  PosixFiles files(root_);
  put("hwmon/hwmon0/name", std::string(kMaxAttributeBytes + 10, '7'));
  put("hwmon/hwmon0/fan1_input", "1\n");
  // The file holds 10 bytes more than the cap, and exactly the cap comes back.
  EXPECT_EQ(files.read("hwmon/hwmon0/name")->size(), kMaxAttributeBytes);
  auto names = files.list("hwmon/hwmon0");
  ASSERT_TRUE(names);
  // readdir order is unspecified, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"fan1_input", "name"}));
  EXPECT_EQ(files.list("hwmon/hwmon9"), std::unexpected(ENOENT));
  // O_DIRECTORY refuses a regular file.
  EXPECT_EQ(files.list("hwmon/hwmon0/name"), std::unexpected(ENOTDIR));
}

// A class entry is a link into devices/: the held directory is the one the
// link named when it was taken, and nothing done through it leaves it.
TEST_F(PosixFilesTest, HeldDirectoryStaysTheSameAndKeepsToItsOwnFiles) {
  PosixFiles files(root_);
  std::filesystem::create_directories(root_ + "/hwmon/hwmon1");
  put("hwmon/hwmon0/fan1_target", "0\n");
  put("hwmon/hwmon1/fan1_target", "0\n");
  put("hwmon/fan1_target", "0\n");
  std::filesystem::create_directories(root_ + "/class");
  // The relative target is resolved from class/, the directory where the link lives.
  std::filesystem::create_directory_symlink("../hwmon/hwmon0", root_ + "/class/hwmon2");
  auto held = files.directory("class/hwmon2");
  ASSERT_TRUE(held);

  // The number now names another device.
  std::filesystem::remove(root_ + "/class/hwmon2");
  // The link is repointed only after the descriptor was taken.
  std::filesystem::create_directory_symlink("../hwmon/hwmon1", root_ + "/class/hwmon2");
  ASSERT_TRUE((*held)->write("fan1_target", "2400\n"));
  // The write landed through the descriptor in hwmon0, not in the device the link now names.
  EXPECT_EQ(content("hwmon/hwmon0/fan1_target"), "2400\n");
  EXPECT_EQ(content("hwmon/hwmon1/fan1_target"), "0\n");
  auto names = (*held)->list(".");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"fan1_target"});

  // Parent steps, dot forms, the empty path, nested paths and absolute paths are all refused by a
  // held directory, for both reads and writes.
  for (const char* path :
       {"../fan1_target", "./fan1_target", "..", ".", "", "sub/fan1_target", "/tmp/fan1_target"}) {
    EXPECT_EQ((*held)->write(path, "1\n"), std::unexpected(EINVAL)) << path;
    EXPECT_EQ((*held)->read(path), std::unexpected(EINVAL)) << path;
  }
  // This sits in the held directory's parent and is unchanged by the loop.
  EXPECT_EQ(content("hwmon/fan1_target"), "0\n");
  // Under a root, nothing climbs out of it either.
  EXPECT_EQ(files.write("class/../../outside", "1\n"), std::unexpected(EINVAL));
  // The leading slash is refused before anything is opened.
  EXPECT_EQ(files.read("/etc/hostname"), std::unexpected(EINVAL));
  EXPECT_EQ(files.directory("hwmon/hwmon0/fan1_target").error(), ENOTDIR);
}

}  // namespace
}  // namespace vesk::fan::hwmon
