#include "standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

namespace vesk::notifications {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: reached only when a bounded wait is not bounded.
constexpr auto kPatience = 10s;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    CloseReadEnd();
    CloseWriteEnd();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseReadEnd() { Close(fds_[0]); }
  void CloseWriteEnd() { Close(fds_[1]); }

  // Fills the pipe to capacity, as a host that never reads would leave it;
  // the write end stays blocking.
  void Fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(fds_[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds_[1], "x", 1) == 1) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

class IgnoringSigpipe : public testing::Test {
 protected:
  IgnoringSigpipe() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoringSigpipe() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int);
};

using WriteWithinTest = IgnoringSigpipe;

TEST_F(WriteWithinTest, ReportsWhyTheBytesWereNotWritten) {
  {
    SCOPED_TRACE("a pipe with room");
    Pipe pipe;
    EXPECT_EQ(WriteWithin(pipe.write_end(), "authorized\n", steady_clock::now() + kPatience), 0);
    char read[32] = {};
    EXPECT_EQ(::read(pipe.read_end(), read, sizeof read), 11);
    EXPECT_STREQ(read, "authorized\n");
  }
  {
    SCOPED_TRACE("a full pipe nobody reads");
    Pipe pipe;
    pipe.Fill();
    const auto start = steady_clock::now();
    EXPECT_EQ(WriteWithin(pipe.write_end(), "authorized\n", start + 100ms), ETIMEDOUT);
    EXPECT_LT(steady_clock::now() - start, kPatience);
  }
  {
    SCOPED_TRACE("a pipe whose reader is gone");
    Pipe pipe;
    pipe.CloseReadEnd();
    EXPECT_EQ(WriteWithin(pipe.write_end(), "x\n", steady_clock::now() + kPatience), EPIPE);
  }
  {
    SCOPED_TRACE("a full device");
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(WriteWithin(full, "x\n", steady_clock::now() + kPatience), ENOSPC);
    ::close(full);
  }
  {
    SCOPED_TRACE("a closed descriptor");
    Pipe pipe;
    const int closed = pipe.write_end();
    pipe.CloseWriteEnd();
    EXPECT_EQ(WriteWithin(closed, "x\n", steady_clock::now() + kPatience), EBADF);
  }
}

TEST_F(WriteWithinTest, AStreamThatCouldNotWriteTurnsBadAndStaysBad) {
  Pipe pipe;
  pipe.Fill();
  DescriptorOutput buffer(pipe.write_end(), 100ms);
  std::ostream output(&buffer);
  output << "authorized\n" << std::flush;
  EXPECT_TRUE(output.bad());
  // A host that starts reading afterwards does not get a late word.
  pipe.CloseReadEnd();
  output.clear();
  output << "late\n" << std::flush;
  EXPECT_TRUE(output.bad());
}

TEST(DescriptorInput, WaitsForInputOnANonBlockingDescriptor) {
  Pipe pipe;
  ::fcntl(pipe.read_end(), F_SETFL, ::fcntl(pipe.read_end(), F_GETFL) | O_NONBLOCK);
  // Written later than the first read, most likely; the result is the same
  // either way.
  std::thread host([&pipe] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::write(pipe.write_end(), "[{\"id\"", 6), 6);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::write(pipe.write_end(), ": \"a\"}]", 7), 7);
    pipe.CloseWriteEnd();
  });
  DescriptorInput buffer(pipe.read_end());
  std::istream input(&buffer);
  const std::string text(std::istreambuf_iterator<char>(input), {});
  host.join();
  EXPECT_EQ(text, "[{\"id\": \"a\"}]");
  EXPECT_FALSE(input.bad());
}

TEST(DescriptorInput, AReadErrorMakesTheStreamBad) {
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  DescriptorInput buffer(directory);
  std::istream input(&buffer);
  char chunk[16];
  input.read(chunk, sizeof chunk);
  EXPECT_TRUE(input.bad());
  ::close(directory);
}

}  // namespace
}  // namespace vesk::notifications
