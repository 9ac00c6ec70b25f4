#include "output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

namespace vesk::bluetooth {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: reached only when the queue fails to drain what it could.
constexpr auto kPatience = 10s;

// A pipe standing in for the host's end of standard output.
class HostPipe {
 public:
  HostPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    previous_ = std::signal(SIGPIPE, SIG_IGN);
  }
  ~HostPipe() {
    closeReader();
    ::close(fds_[1]);
    (void)std::signal(SIGPIPE, previous_);
  }
  int writeEnd() const { return fds_[1]; }

  // Fills the pipe to capacity, as a host that never reads would leave it,
  // and leaves the write end blocking or not as asked. Returns the bytes put in.
  std::size_t fill(bool leaveNonBlocking) {
    int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::write(fds_[1], chunk.data(), chunk.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    // Single bytes top up a last page that a whole chunk did not fit into.
    while (::write(fds_[1], "x", 1) == 1) ++total;
    if (!leaveNonBlocking) ::fcntl(fds_[1], F_SETFL, flags);
    return total;
  }

  // Reads exactly `count` bytes (the host waking up).
  std::string read(std::size_t count) {
    std::string bytes;
    char chunk[4096];
    while (bytes.size() < count) {
      ssize_t n = ::read(fds_[0], chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  // What is in the pipe now, without waiting for more.
  std::string readAvailable() {
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  void closeReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  void (*previous_)(int) = nullptr;
};

TEST(OutputQueue, WritesLinesInTheOrderGiven) {
  HostPipe host;
  OutputQueue queue(host.writeEnd());
  EXPECT_TRUE(queue.write("one\n"));
  EXPECT_TRUE(queue.write("two\n"));
  EXPECT_TRUE(queue.write("three\n"));
  EXPECT_TRUE(queue.drain(steady_clock::now() + kPatience));
  EXPECT_EQ(host.readAvailable(), "one\ntwo\nthree\n");
}

// A full pipe nobody reads, blocking as most hosts hand it over, or made
// non-blocking by the host: either way the caller never waits, drain() gives
// up at its deadline, and the lines follow once the host reads.
TEST(OutputQueue, NeverWaitsForAHostThatDoesNotRead) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking descriptor" : "blocking descriptor");
    HostPipe host;
    std::size_t filled = host.fill(nonBlocking);
    OutputQueue queue(host.writeEnd(), 2);
    EXPECT_TRUE(queue.write("ready\n"));
    EXPECT_TRUE(queue.write("final\n"));
    // The first line is being written or waits; either way the queue is full.
    EXPECT_FALSE(queue.write("dropped\n"));
    const auto start = steady_clock::now();
    EXPECT_FALSE(queue.drain(start + 50ms));
    EXPECT_LT(steady_clock::now() - start, kPatience);

    EXPECT_EQ(host.read(filled), std::string(filled, 'x'));
    EXPECT_TRUE(queue.drain(steady_clock::now() + kPatience));
    EXPECT_EQ(host.readAvailable(), "ready\nfinal\n");
  }
}

TEST(OutputQueue, DropsLinesADescriptorRefuses) {
  {
    SCOPED_TRACE("host closed its end (EPIPE)");
    HostPipe host;
    host.closeReader();
    OutputQueue queue(host.writeEnd());
    EXPECT_TRUE(queue.write("lost\n"));
    EXPECT_TRUE(queue.write("lost too\n"));
    EXPECT_TRUE(queue.drain(steady_clock::now() + kPatience));
  }
  {
    SCOPED_TRACE("full device (ENOSPC)");
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    {
      OutputQueue queue(full);
      EXPECT_TRUE(queue.write("lost\n"));
      EXPECT_TRUE(queue.drain(steady_clock::now() + kPatience));
    }
    ::close(full);
  }
}

}  // namespace
}  // namespace vesk::bluetooth
