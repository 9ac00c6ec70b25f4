#include "line_output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::fan {

// Why poll and PIPE_BUF-sized pieces rather than a write interrupted by a
// timer signal: a pipe or FIFO reports itself writable only when at least
// PIPE_BUF bytes fit, and a write of at most PIPE_BUF bytes is all-or-nothing,
// so after POLLOUT such a write returns without waiting. Files and devices
// never wait long, and terminals and sockets report POLLOUT only with room.
// This bounds the wait without touching process-wide state (signal handlers,
// interval timers) or the descriptor's flags, which the host may share.
bool write_within(int descriptor, std::string_view text, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  while (!text.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd wanted{.fd = descriptor, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (wanted.revents & POLLNVAL) != 0) return false;
    if (ready == 0) {
      if (left.count() == 0) return false;
      continue;
    }
    // POLLERR and POLLHUP are left to the write, which reports them.
    const std::size_t piece = std::min<std::size_t>(text.size(), PIPE_BUF);
    const ssize_t written = ::write(descriptor, text.data(), piece);
    if (written < 0) {
      // A host that made the descriptor non-blocking answers EAGAIN where the
      // poll above was too optimistic: wait again, within the same bound.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    if (written == 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

BoundedOutputBuffer::int_type BoundedOutputBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof()))
    held_.push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize BoundedOutputBuffer::xsputn(const char* text, std::streamsize count) {
  held_.append(text, static_cast<std::size_t>(count));
  return count;
}

int BoundedOutputBuffer::sync() {
  const bool written = write_within(descriptor_, held_, bound_);
  held_.clear();
  return written ? 0 : -1;
}

std::ostream& bounded_standard_output() {
  static BoundedOutputBuffer buffer(STDOUT_FILENO, kLineWriteBound);
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace vesk::fan
