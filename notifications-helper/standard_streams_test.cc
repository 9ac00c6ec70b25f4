/*
 * Checks DescriptorInput on a non-blocking pipe fed in two delayed pieces, which must read intact
 * through to the end, and on a directory descriptor, whose read error must make the stream bad.
 */
#include "standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <istream>
#include <iterator>
#include <string>
#include <thread>

namespace vesk::notifications {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe, closed on destruction.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    Close(fds_[0]);
    CloseWriteEnd();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // Close sets the slot to -1, so the thread closing the write end and the destructor closing it
  // again touch one descriptor only once.
  void CloseWriteEnd() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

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
    // Closing the write end gives the reader its end of input; without it, the read would wait
    // forever.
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
  // A read on a directory descriptor fails (EISDIR on Linux); underflow throws that, and the
  // istream turns it into badbit.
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
