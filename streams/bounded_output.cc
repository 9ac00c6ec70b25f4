#include "streams/bounded_output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::streams {

// Why poll and PIPE_BUF-sized pieces rather than a write interrupted by a
// timer signal: a pipe or FIFO reports itself writable only when at least
// PIPE_BUF bytes fit, and a write of at most PIPE_BUF bytes is all-or-nothing,
// so after POLLOUT such a write returns without waiting. Files and devices
// never wait long, and terminals and sockets report POLLOUT only with room.
// This bounds the wait without touching process-wide state (signal handlers,
// interval timers) or the descriptor's flags.
int writeWithin(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  while (!bytes.empty()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return ETIMEDOUT;
    pollfd writable{fd, POLLOUT, 0};
    const int polled =
        ::poll(&writable, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX)));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (polled == 0) return ETIMEDOUT;
    // Also when poll reports an error or a closed descriptor: write() says which.
    const ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (written < 0) {
      // A host that made the descriptor non-blocking answers EAGAIN where the
      // poll above was too optimistic: wait again, within the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    if (written == 0) return EIO;  // a device that takes nothing would spin
    bytes.remove_prefix(static_cast<std::size_t>(written));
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
