// The one output line of a run, written so that a host that stopped reading
// cannot hold the process: standard output through a bounded stream
// (streams/bounded_output.h), which gives up after kLineWriteBound.
#ifndef VESK_FAN_HELPER_LINE_OUTPUT_H_
#define VESK_FAN_HELPER_LINE_OUTPUT_H_

#include <chrono>
#include <ostream>

namespace vesk::fan {

// How long one line may wait for a host that does not read it.
inline constexpr std::chrono::milliseconds kLineWriteBound{1000};

// Standard output with kLineWriteBound, for the process's lifetime. A line
// that cannot be written in time makes the stream bad; the run goes on.
std::ostream& bounded_standard_output();

}  // namespace vesk::fan

#endif  // VESK_FAN_HELPER_LINE_OUTPUT_H_
