// Standard input over its descriptor, for a host that may hand it over in any
// state: a non-blocking one's "no data yet" is waited for, never taken for a
// read error, and its flags are left alone (they belong to the open file
// description the host shares). Standard output and error are bounded streams
// (streams/bounded_output.h).
#ifndef VESK_NOTIFICATIONS_HELPER_STANDARD_STREAMS_H_
#define VESK_NOTIFICATIONS_HELPER_STANDARD_STREAMS_H_

#include <array>
#include <streambuf>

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
  std::array<char, std::size_t{64} * 1024> buffer_{};
};

}  // namespace vesk::notifications

#endif  // VESK_NOTIFICATIONS_HELPER_STANDARD_STREAMS_H_
