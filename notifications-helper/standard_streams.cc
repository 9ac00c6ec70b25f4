#include "standard_streams.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vesk::notifications {

DescriptorInput::int_type DescriptorInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
      return traits_type::to_int_type(*gptr());
    }
    if (got == 0) return traits_type::eof();
    if (errno == EINTR) continue;
    // A host may hand over a non-blocking descriptor: no data yet is not the end.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // How a stream buffer reports a failed read: the stream catches it and
    // turns bad, which the payload reader reports as such.
    throw std::system_error(errno, std::generic_category(), "reading standard input");
  }
}

DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    pending_.push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize DescriptorOutput::xsputn(const char* text, std::streamsize count) {
  pending_.append(text, static_cast<std::size_t>(count));
  return count;
}

int DescriptorOutput::sync() {
  if (!failed_ && !pending_.empty()) {
    failed_ = WriteWithin(fd_, pending_, std::chrono::steady_clock::now() + bound_) != 0;
  }
  pending_.clear();
  return failed_ ? -1 : 0;
}

int WriteWithin(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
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
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace vesk::notifications
