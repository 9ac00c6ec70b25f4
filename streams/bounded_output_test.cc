#include "streams/bounded_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

namespace vesk::streams {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: reached only when a bounded wait is not bounded.
constexpr auto kPatience = 10s;

// Both ends of a pipe, closed on destruction.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0) << std::strerror(errno); }
  ~Pipe() {
    closeReadEnd();
    closeWriteEnd();
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeReadEnd() { close(fds_[0]); }
  void closeWriteEnd() { close(fds_[1]); }

  // Fills the pipe to capacity, as a host that never reads would leave it;
  // the write end stays blocking.
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(fds_[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds_[1], "x", 1) == 1) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }

  std::string drain() {
    std::string got;
    char chunk[4096];
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) {
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

class BoundedOutputTest : public testing::Test {
 protected:
  BoundedOutputTest() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~BoundedOutputTest() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int);
};

TEST_F(BoundedOutputTest, ReportsWhyTheBytesWereNotWritten) {
  struct Row {
    const char* name;
    std::function<int(Pipe&)> prepare;  // the descriptor to write to
    int expected;
  };
  const Row rows[] = {
      {"a full pipe nobody reads",
       [](Pipe& pipe) {
         pipe.fill();
         return pipe.writeEnd();
       },
       ETIMEDOUT},
      {"a full pipe the host made non-blocking",
       [](Pipe& pipe) {
         pipe.fill();
         ::fcntl(pipe.writeEnd(), F_SETFL, O_NONBLOCK);
         return pipe.writeEnd();
       },
       ETIMEDOUT},
      {"a pipe whose reader is gone",
       [](Pipe& pipe) {
         pipe.closeReadEnd();
         return pipe.writeEnd();
       },
       EPIPE},
      {"a closed descriptor",
       [](Pipe& pipe) {
         const int closed = pipe.writeEnd();
         pipe.closeWriteEnd();
         return closed;
       },
       EBADF},
  };
  for (const Row& row : rows) {
    Pipe pipe;
    const int fd = row.prepare(pipe);
    const auto start = steady_clock::now();
    EXPECT_EQ(writeWithin(fd, "fan 0 target applied: 2400 RPM\n", start + 200ms), row.expected)
        << row.name;
    EXPECT_LT(steady_clock::now() - start, kPatience) << row.name;
  }

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full on this machine";
  EXPECT_EQ(writeWithin(full, "x\n", steady_clock::now() + kPatience), ENOSPC) << "/dev/full";
  ::close(full);
}

TEST_F(BoundedOutputTest, WritesTextLongerThanOneAtomicPieceWhole) {
  Pipe pipe;
  const std::string text = std::string(3 * PIPE_BUF + 7, 'a') + "\n";
  EXPECT_EQ(writeWithin(pipe.writeEnd(), text, steady_clock::now() + kPatience), 0);
  EXPECT_EQ(pipe.drain(), text);
}

TEST_F(BoundedOutputTest, WaitsForAHostThatReadsLate) {
  Pipe pipe;
  pipe.fill();
  std::size_t drained = 0;
  std::thread host([&] {
    std::this_thread::sleep_for(100ms);
    char chunk[65536];
    const ssize_t n = ::read(pipe.readEnd(), chunk, sizeof chunk);
    if (n > 0) drained = static_cast<std::size_t>(n);
  });
  // The deadline is far beyond the reader's delay, so this holds on any load.
  const int written = writeWithin(pipe.writeEnd(), "late line\n", steady_clock::now() + 60s);
  host.join();
  EXPECT_EQ(written, 0);
  EXPECT_GT(drained, 0u);
  const std::string rest = pipe.drain();
  const std::string late = "late line\n";
  ASSERT_GE(rest.size(), late.size());
  EXPECT_EQ(rest.find_first_not_of('x'), rest.size() - late.size());
  EXPECT_EQ(rest.substr(rest.size() - late.size()), late);
}

TEST_F(BoundedOutputTest, AStreamWritesOnFlush) {
  Pipe pipe;
  BoundedOutput buffer(pipe.writeEnd(), 1000ms);
  std::ostream output(&buffer);
  output << "fan 0 returned to automatic" << '\n' << std::flush;
  EXPECT_TRUE(output.good());
  EXPECT_EQ(pipe.drain(), "fan 0 returned to automatic\n");
}

TEST_F(BoundedOutputTest, AStreamThatCouldNotWriteTurnsBadAndStaysBad) {
  Pipe pipe;
  pipe.fill();
  BoundedOutput buffer(pipe.writeEnd(), 100ms);
  std::ostream output(&buffer);
  output << "authorized\n" << std::flush;
  EXPECT_TRUE(output.bad());
  // A host that starts reading afterwards does not get a late word.
  pipe.drain();
  output.clear();
  output << "late\n" << std::flush;
  EXPECT_TRUE(output.bad());
  EXPECT_EQ(pipe.drain(), "");
}

}  // namespace
}  // namespace vesk::streams
