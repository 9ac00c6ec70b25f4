// Writes to a descriptor that a host may have left in any state, each
// bounded in time.
//
// A host may leave a helper's standard output a pipe that is full and never
// read, or a terminal that has stopped taking output. A plain blocking write
// would then wait for ever; every write here waits at most until its deadline
// for the descriptor to take the bytes (and for a write begun by then, at most
// kBegunWriteGrace more), then gives up and says why, whatever the descriptor
// is. The descriptor's flags are never changed: standard output is an open
// file description the host may share (a terminal, a pipe it also writes), and
// making it non-blocking would change it for the host too.
#ifndef VESK_STREAMS_BOUNDED_OUTPUT_H_
#define VESK_STREAMS_BOUNDED_OUTPUT_H_

#include <chrono>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

namespace vesk::streams {

// How long a write begun before its deadline is waited for after it.
inline constexpr std::chrono::seconds kBegunWriteGrace{1};

// Writes all of `bytes` to `fd` unless `deadline` passes first, whatever `fd`
// is: pipe, FIFO, terminal, socket, file or device. 0 when written, else the
// error number of the failure: ETIMEDOUT at the deadline; EPIPE, ENOSPC, EBADF
// and the like at once; EAGAIN or ENOMEM when the system has no thread or
// memory to spare. Never throws.
//
// A socket gets non-blocking sends (MSG_DONTWAIT). Anything else is written
// by a thread of its own, through its own duplicate of `fd`, which waits with
// poll(2) for room and writes at most PIPE_BUF bytes at a time. No write is
// begun after the deadline, and whether the text counts as written or given
// up is decided once, between that thread and the caller: the answer is what
// became of the text, never ETIMEDOUT for text the descriptor took. The call
// returns by the deadline, except that a write begun before it is waited for
// until it ends, at most kBegunWriteGrace longer (on a pipe that is moments;
// a write still under way then is one the kernel holds, below). What that
// means for what the host sees:
// - On a pipe or FIFO each piece is all or nothing, so text of at most
//   PIPE_BUF bytes (one line) arrives whole and is answered 0, or does not
//   arrive and is answered with the failure.
// - A terminal or a stream socket may take part of a piece. Text that runs out
//   of time there may have arrived in part: the start of a line without its
//   line break, which is no line. So may longer text on a pipe, piece by
//   piece.
// - A write the kernel still holds kBegunWriteGrace after the deadline (a
//   terminal or device that took part of a piece, or a pipe that another
//   writer filled between the poll and the write) is answered ETIMEDOUT and
//   stays with the thread until the host reads or the process exits: that
//   piece (at most PIPE_BUF bytes) may still reach a host that reads in
//   between, nothing after it. Meant for programs that end soon after a write
//   gives up.
// SIGPIPE must be ignored, as for any write: a reader that went away is EPIPE.
int writeWithin(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Writes each of `lines` (each with its line break) to `fd` by writeWithin,
// all by the one `deadline`: a host that reads none of them holds the caller
// no longer than it would for one. Each line is its own write, so on a pipe
// each (of at most PIPE_BUF bytes) arrives whole or not at all; the first
// failure ends the lot, so what arrives is the first lines, in order. 0 when
// all are written, else the failure's error number.
int writeEachWithin(int fd, std::span<const std::string> lines,
                    std::chrono::steady_clock::time_point deadline);

// Collects text and writes it to a descriptor it does not own on each flush,
// giving up once `bound` has passed since the flush began. A flush that could
// not write everything makes the stream bad, and the stream stays bad: no
// later flush writes anything, so a host that starts reading later gets no
// more than the piece under way when the bound passed (see writeWithin).
// What was collected is dropped either way. One thread.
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
