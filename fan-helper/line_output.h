// The one output line of a run, written so that a host that stopped reading
// cannot hold the process.
//
// A host may leave the helper's standard output a pipe that is full and never
// read. A plain blocking write would then wait for ever; instead every write
// here waits at most a fixed bound for the descriptor to take the text, then
// gives up and reports that the text was not (wholly) written. The
// descriptor's flags are never changed: standard output is an open file
// description the host may share (a terminal, a pipe it also writes), and
// making it non-blocking would change it for the host as well.
#ifndef VESK_FAN_HELPER_LINE_OUTPUT_H_
#define VESK_FAN_HELPER_LINE_OUTPUT_H_

#include <chrono>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace vesk::fan {

// How long one line may wait for a host that does not read it.
inline constexpr std::chrono::milliseconds kLineWriteBound{1000};

// Writes `text` to `descriptor`, waiting at most `bound` in all for the
// descriptor to accept it. True when every byte was written. Never blocks
// past `bound` on a pipe, FIFO, socket or terminal that stops taking data;
// errors (EPIPE, ENOSPC, a closed descriptor) end the write at once.
bool write_within(int descriptor, std::string_view text, std::chrono::milliseconds bound);

// An output stream buffer that holds what is put into it and hands it to
// write_within() on every flush. A flush that cannot write everything fails
// (the stream turns bad), and what was held is dropped either way.
class BoundedOutputBuffer final : public std::streambuf {
 public:
  // `descriptor` is borrowed: it must stay open while the buffer is used.
  BoundedOutputBuffer(int descriptor, std::chrono::milliseconds bound)
      : descriptor_(descriptor), bound_(bound) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  int descriptor_;
  std::chrono::milliseconds bound_;
  std::string held_;
};

// Standard output with kLineWriteBound, for the process's lifetime.
std::ostream& bounded_standard_output();

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_LINE_OUTPUT_H_
