/*
 * Tests write_within and BoundedOutputBuffer over pipes. A write gives up within its bound on a
 * descriptor that takes nothing, writes long text whole, waits for a reader that comes late, and a
 * stream over the buffer turns bad when its line cannot be written. SIGPIPE is ignored during each
 * test, so writing to a pipe without a reader returns an error instead of ending the process.
 */
#include "line_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace vesk::fan {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Both ends of a pipe, closed on destruction.
struct Pipe {
  // If pipe fails, both ends stay -1; the tests check this before using them.
  Pipe() {
    int ends[2];
    if (::pipe(ends) == 0) {
      read_end = ends[0];
      write_end = ends[1];
    }
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Fills the pipe to capacity, as a host that never reads would leave it.
  void fill() {
    // The pipe is made non-blocking only while filling, so the loop stops when the pipe is full
    // instead of blocking. The original flags are then restored, so the writer sees a blocking
    // descriptor.
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write_end, block.data(), block.size()) > 0) {
    }
    ::fcntl(write_end, F_SETFL, flags);
  }
  std::string drain() {
    std::string got;
    char chunk[4096];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(read_end, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    return got;
  }
  int read_end = -1;
  int write_end = -1;
};

class WriteWithinTest : public ::testing::Test {
 protected:
  // The previous SIGPIPE handler is kept and put back in TearDown.
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(WriteWithinTest, GivesUpOnADescriptorThatTakesNothing) {
  struct Row {
    const char* name;
    std::function<int(Pipe&)> prepare;  // the descriptor to write to
  };
  // Four ways to take nothing: a blocking full pipe, a full pipe set non-blocking, a pipe with no
  // reader, and a descriptor already closed. The exchange leaves -1 behind, so the destructor does
  // not close that number again.
  const Row rows[] = {
      {"full pipe nobody reads",
       [](Pipe& pipe) {
         pipe.fill();
         return pipe.write_end;
       }},
      {"full pipe the host made non-blocking",
       [](Pipe& pipe) {
         pipe.fill();
         ::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK);
         return pipe.write_end;
       }},
      {"reader gone",
       [](Pipe& pipe) {
         ::close(std::exchange(pipe.read_end, -1));
         return pipe.write_end;
       }},
      {"closed descriptor",
       [](Pipe& pipe) {
         const int closed = std::exchange(pipe.write_end, -1);
         ::close(closed);
         return closed;
       }},
  };
  for (const Row& row : rows) {
    Pipe pipe;
    ASSERT_GE(pipe.write_end, 0) << std::strerror(errno);
    const int descriptor = row.prepare(pipe);
    const auto start = steady_clock::now();
    EXPECT_FALSE(write_within(descriptor, "fan 0 target applied: 2400 RPM\n", milliseconds(200)))
        << row.name;
    // Generous: only a write that waits without bound would miss it.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20)) << row.name;
  }
}

TEST_F(WriteWithinTest, FullDeviceFails) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(write_within(full, "line\n", milliseconds(200)));
  ::close(full);
}

TEST_F(WriteWithinTest, WritesTextLongerThanOneAtomicPieceWhole) {
  Pipe pipe;
  // The text is longer than three PIPE_BUF pieces, which a single write need not pass whole, and
  // it must arrive complete and in order.
  const std::string text = std::string(3 * PIPE_BUF + 7, 'a') + "\n";
  EXPECT_TRUE(write_within(pipe.write_end, text, milliseconds(1000)));
  EXPECT_EQ(pipe.drain(), text);
}

TEST_F(WriteWithinTest, WaitsForAHostThatReadsLate) {
  // The host's one read after 100 ms is expected to take exactly 65536 bytes of filler. After
  // that, only the late line may remain in the pipe.
  Pipe pipe;
  pipe.fill();
  std::string drained;
  std::thread host([&] {
    std::this_thread::sleep_for(milliseconds(100));
    char chunk[65536];
    ssize_t n = ::read(pipe.read_end, chunk, sizeof chunk);
    if (n > 0) drained.assign(chunk, static_cast<std::size_t>(n));
  });
  // The bound is far beyond the reader's delay, so this holds on any load.
  const bool written = write_within(pipe.write_end, "late line\n", std::chrono::seconds(60));
  host.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(drained.size(), 65536u);
  EXPECT_EQ(pipe.drain(), "late line\n");
}

TEST_F(WriteWithinTest, StreamFlushFailsWhenTheLineCannotBeWritten) {
  Pipe pipe;
  pipe.fill();
  // With the pipe full and a 100 ms bound, the flush fails and the stream goes bad; the second
  // buffer, over an empty pipe, writes its line and stays good.
  BoundedOutputBuffer buffer(pipe.write_end, milliseconds(100));
  std::ostream out(&buffer);
  out << "lost line" << '\n' << std::flush;
  EXPECT_TRUE(out.bad());

  Pipe open_pipe;
  BoundedOutputBuffer working(open_pipe.write_end, milliseconds(1000));
  std::ostream good(&working);
  good << "fan 0 returned to automatic" << '\n' << std::flush;
  EXPECT_TRUE(good.good());
  EXPECT_EQ(open_pipe.drain(), "fan 0 returned to automatic\n");
}

}  // namespace
}  // namespace vesk::fan
