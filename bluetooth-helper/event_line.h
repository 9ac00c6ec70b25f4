// Event lines: one compact JSON object per line on standard output, the only
// way a registration tells the host what happens.
#ifndef VESK_BLUETOOTH_HELPER_EVENT_LINE_H_
#define VESK_BLUETOOTH_HELPER_EVENT_LINE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::bluetooth {

// Takes one whole line, line feed included, and writes it in one piece.
using LineSink = std::function<void(std::string_view line)>;

// How components report: event, message and (only for the peripheral's
// "ready") the code. Called on the main thread.
using Emit = std::function<void(std::string_view event, std::string_view message,
                                std::optional<std::string_view> code)>;

// {"event":..,"message":..[,"code":..]} compact, non-ASCII as UTF-8 bytes,
// plus a line feed. Nothing when the texts cannot be encoded (invalid UTF-8).
std::optional<std::string> encodeEventLine(std::string_view event, std::string_view message,
                                           std::optional<std::string_view> code = std::nullopt);

// Writes the encoded line to `sink`, or nothing when it cannot be encoded.
void emit(const LineSink& sink, std::string_view event, std::string_view message,
          std::optional<std::string_view> code = std::nullopt);

// Writes `bytes` to `fd` with write(2): one call unless the kernel takes only
// part, retried on EINTR. False when the descriptor refuses (EPIPE once the
// reader is gone, since SIGPIPE is ignored); the caller decides what that means.
// Blocks while the descriptor does: the program's own output goes through an
// OutputQueue instead.
bool writeAll(int fd, std::string_view bytes);

}  // namespace vesk::bluetooth

#endif  // VESK_BLUETOOTH_HELPER_EVENT_LINE_H_
