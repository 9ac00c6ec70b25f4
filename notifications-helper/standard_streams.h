// The program's standard streams over their descriptors, for a host that may
// hand them over in any state.
//
// Standard input may be non-blocking: "no data yet" is waited for, never
// taken for a read error. Standard output and error may be a pipe that nobody
// empties: each write gives up at its bound, so the program cannot be held
// past it by what the host does with its output. Neither stream changes the
// descriptor's flags, which belong to the open file description the host
// shares with others (a terminal, say).
#ifndef VESK_NOTIFICATIONS_HELPER_STANDARD_STREAMS_H_
#define VESK_NOTIFICATIONS_HELPER_STANDARD_STREAMS_H_

#include <array>
#include <chrono>
#include <streambuf>
#include <string>
#include <string_view>

namespace vesk::notifications {

// Reads a descriptor it does not own, waiting (poll) whenever a non-blocking
// one has nothing yet. A read error makes the stream bad; the end of input is
// its end.
class DescriptorInput final : public std::streambuf {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  std::array<char, 64 * 1024> buffer_;
};

// Collects text and writes it to a descriptor it does not own on each flush,
// giving up once `bound` has passed since the flush began. A flush that could
// not write everything makes the stream bad, and the stream stays bad.
class DescriptorOutput final : public std::streambuf {
 public:
  DescriptorOutput(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  int fd_;
  std::chrono::milliseconds bound_;
  std::string pending_;
  bool failed_ = false;
};

// Writes all of `bytes` to `fd` unless `deadline` passes first. 0 when
// written, else the error number of the failure (ETIMEDOUT at the deadline).
// Waits with poll(2) for room and then writes at most PIPE_BUF bytes at a
// time, which pipes, sockets and terminals with room take at once; only
// another writer taking that room in between could make one write wait.
int WriteWithin(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_STANDARD_STREAMS_H_
