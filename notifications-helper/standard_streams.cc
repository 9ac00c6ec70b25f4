#include "standard_streams.h"

#include <poll.h>
#include <unistd.h>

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

}  // namespace vesk::notifications
