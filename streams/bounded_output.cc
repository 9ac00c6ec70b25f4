#include "streams/bounded_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace vesk::streams {
namespace {

using Clock = std::chrono::steady_clock;

// Not every system has it; where it is missing, callers ignore SIGPIPE anyway.
#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

// Waits until `fd` may take bytes: 0 then (also when poll reports an error or
// a hang-up, which the write that follows names), ETIMEDOUT at the deadline.
int awaitRoom(int fd, Clock::time_point deadline) {
  using std::chrono::milliseconds;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) return ETIMEDOUT;
    pollfd writable{fd, POLLOUT, 0};
    const int polled =
        ::poll(&writable, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX)));
    if (polled > 0) return 0;
    if (polled < 0 && errno != EINTR) return errno;
  }
}

// The one kind of descriptor that offers a non-blocking write without touching
// the open file description: a send with MSG_DONTWAIT never waits, so the
// deadline is kept here, on the caller's thread.
int sendWithin(int socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (const int waited = awaitRoom(socket, deadline); waited != 0) return waited;
    // PIPE_BUF-sized pieces keep each datagram of a datagram socket small.
    const ssize_t sent = ::send(socket, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF),
                                MSG_DONTWAIT | kNoSignal);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

// What a writer thread and the caller waiting for it share; whichever ends
// last frees it. Whether the text is written or given up is decided once,
// under `mutex`: the writer begins each write only while the caller has not
// given up, and the caller gives up only while no write is under way, so the
// caller's answer is what became of the text.
class Handoff {
 public:
  // The writer's side. Whether it may write the next piece now: not once the
  // caller has given up or the deadline has passed. True marks a write as
  // under way until settle().
  bool begin(Clock::time_point deadline) {
    const std::lock_guard lock(mutex_);
    if (abandoned_ || Clock::now() >= deadline) return false;
    writing_ = true;
    return true;
  }
  // The writer's side: the write begun is over, and with it the whole text
  // when `outcome` holds the result; in one step, so that a caller never sees
  // the last piece written and the text not yet.
  void settle(std::optional<int> outcome) {
    {
      const std::lock_guard lock(mutex_);
      writing_ = false;
      if (outcome) {
        done_ = true;
        result_ = *outcome;
      }
    }
    changed_.notify_all();
  }

  // The caller's side: the result by the deadline; past it, the result of a
  // write begun before it (waited for up to kBegunWriteGrace), else ETIMEDOUT
  // and nothing more is begun. On a pipe or FIFO a write begun after poll
  // reported room cannot block (the room is for the whole piece), so the grace
  // only covers a writer thread descheduled mid-way; a write still in the
  // kernel after it is one that blocks (a terminal or device, or a pipe that
  // another writer filled in between).
  int await(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, deadline, [&] { return done_; })) return result_;
    if (writing_) {
      changed_.wait_until(lock, deadline + kBegunWriteGrace, [&] { return !writing_; });
    }
    if (done_) return result_;
    abandoned_ = true;
    return ETIMEDOUT;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool abandoned_ = false;  // the caller gave up
  bool writing_ = false;    // a write has begun and not returned
  bool done_ = false;       // the writer is through with the text
  int result_ = 0;          // its result, once done_
};

// Waits for room with poll, then writes at most PIPE_BUF bytes at a time. On a
// pipe or FIFO poll reports room only for PIPE_BUF bytes, and such a write is
// all or nothing, so it returns at once; a terminal (or a device, or a file on
// a stalled network mount) reports room for less than it may take, and there
// the write can block until the host reads. That is why this runs on a thread
// of its own (below). Each write is begun only through `handoff`, which then
// learns its outcome; the result goes to `handoff` too.
void writePieces(int fd, std::string_view bytes, Clock::time_point deadline, Handoff& handoff) {
  while (!bytes.empty()) {
    if (const int waited = awaitRoom(fd, deadline); waited != 0) {
      handoff.settle(waited);
      return;
    }
    if (!handoff.begin(deadline)) {
      handoff.settle(ETIMEDOUT);
      return;
    }
    const ssize_t written =
        ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    const int error = written < 0 ? errno : 0;
    if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
    std::optional<int> outcome;
    if (written == 0) {
      outcome = EIO;  // a device that takes nothing would spin
    } else if (written < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
      outcome = error;
    } else if (bytes.empty()) {
      outcome = 0;
    }
    // A host that made the descriptor non-blocking answers EAGAIN where the
    // poll above was too optimistic: the loop waits again, within the same
    // deadline.
    handoff.settle(outcome);
    if (outcome) return;
  }
  handoff.settle(0);
}

// Why a thread rather than a non-blocking write: O_NONBLOCK belongs to the
// open file description, which the host shares (its terminal, its pipe), and
// a private description (reopening /proc/self/fd/N, or the terminal by its
// name) exists only for some descriptors on some systems, and opening a
// device again can do more than give a descriptor. A thread holds the bound
// the same way on every kind and every system: the caller waits for it until
// the deadline and then leaves it. A write the kernel still holds then ends
// when the host reads or when the process exits, whichever comes first.
int writeOnOwnThread(int fd, std::string_view bytes, Clock::time_point deadline) {
  // The thread's own descriptor for the same open file description: a caller
  // that closes `fd` after giving up cannot have its number, reused by
  // another open, written to. Also names a closed descriptor (EBADF) at once.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (own < 0) return errno;
  std::shared_ptr<Handoff> handoff;
  try {
    handoff = std::make_shared<Handoff>();
    std::thread([handoff, own, text = std::string(bytes), deadline] {
      writePieces(own, text, deadline, *handoff);
      ::close(own);
    }).detach();
  } catch (const std::system_error& error) {  // no thread could be started
    ::close(own);
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    ::close(own);
    return ENOMEM;
  }
  return handoff->await(deadline);
}

}  // namespace

int writeWithin(int fd, std::string_view bytes, Clock::time_point deadline) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return errno;
  if (bytes.empty()) return 0;
  if (S_ISSOCK(info.st_mode)) return sendWithin(fd, bytes, deadline);
  return writeOnOwnThread(fd, bytes, deadline);
}

int writeEachWithin(int fd, std::span<const std::string> lines, Clock::time_point deadline) {
  for (const std::string& line : lines) {
    if (const int written = writeWithin(fd, line, deadline); written != 0) return written;
  }
  return 0;
}

BoundedOutput::int_type BoundedOutput::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    pending_.push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize BoundedOutput::xsputn(const char* text, std::streamsize count) {
  pending_.append(text, static_cast<std::size_t>(count));
  return count;
}

int BoundedOutput::sync() {
  if (!failed_ && !pending_.empty()) {
    failed_ = writeWithin(fd_, pending_, std::chrono::steady_clock::now() + bound_) != 0;
  }
  pending_.clear();
  return failed_ ? -1 : 0;
}

}  // namespace vesk::streams
