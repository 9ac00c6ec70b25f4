// Writes to a descriptor that a host may have left in any state, each
// bounded in time.
//
// A host may leave a helper's standard output a pipe that is full and never
// read. A plain blocking write would then wait for ever; every write here
// waits at most until its deadline for the descriptor to take the bytes, then
// gives up and says why. The descriptor's flags are never changed: standard
// output is an open file description the host may share (a terminal, a pipe it
// also writes), and making it non-blocking would change it for the host too.
#ifndef VESK_STREAMS_BOUNDED_OUTPUT_H_
#define VESK_STREAMS_BOUNDED_OUTPUT_H_

#include <chrono>
#include <streambuf>
#include <string>
#include <string_view>

namespace vesk::streams {

// Writes all of `bytes` to `fd` unless `deadline` passes first. 0 when
// written, else the error number of the failure (ETIMEDOUT at the deadline;
// EPIPE, ENOSPC, EBADF and the like at once). Waits with poll(2) for room and
// then writes at most PIPE_BUF bytes at a time, which pipes, sockets and
// terminals with room take at once; only another writer taking that room in
// between could make one write wait.
int writeWithin(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Collects text and writes it to a descriptor it does not own on each flush,
// giving up once `bound` has passed since the flush began. A flush that could
// not write everything makes the stream bad, and the stream stays bad: a host
// that starts reading later does not get a late, partial answer. What was
// collected is dropped either way. One thread.
class BoundedOutput final : public std::streambuf {
 public:
  // `fd` is borrowed: it must stay open while the buffer is used.
  BoundedOutput(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}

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

}  // namespace vesk::streams

#endif  // VESK_STREAMS_BOUNDED_OUTPUT_H_
