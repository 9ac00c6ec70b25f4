/*
 * Splits a descriptor's bytes into lines through one buffer that every caller shares, so bytes
 * read ahead by one call serve the next. fill() is the only place that reads the descriptor; once
 * it meets the end or an error, ended_ keeps every later call from reading again.
 */
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::bluetooth {
namespace {
constexpr std::size_t kChunk = 4096;
}

bool LineReader::fill(std::size_t limit) {
  if (ended_) return false;
  char chunk[kChunk];
  for (;;) {
    ssize_t got = ::read(fd_, chunk, std::min(limit, sizeof chunk));
    if (got < 0 && errno == EINTR) continue;
    // A host may hand over a non-blocking descriptor: no data yet is not the end.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd readable{fd_, POLLIN, 0};
      // Waits without a timeout until the descriptor is readable; a poll failing for any other
      // reason falls through to the end-of-input branch below.
      if (::poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

LineReader::Result LineReader::readLine(std::size_t maximum) {
  std::size_t searched = 0;
  for (;;) {
    std::size_t feed = buffer_.find('\n', searched);
    if (feed != std::string::npos) {
      // With maximum 5, "abcde\n" has its feed at 5 and passes, while "abcdef\n" has it at 6 and
      // is tooLong.
      if (feed > maximum) return {Status::tooLong, {}};
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return {Status::line, std::move(line)};
    }
    if (buffer_.size() > maximum) return {Status::tooLong, {}};
    searched = buffer_.size();
    // Here the buffer holds at most maximum bytes, so reads stop at maximum + 1, just enough to
    // prove a line too long: with maximum 5 and 3 bytes buffered, this reads at most 3.
    if (!fill(maximum + 1 - buffer_.size())) {
      if (buffer_.empty()) return {Status::endOfInput, {}};
      std::string line = std::move(buffer_);
      buffer_.clear();
      return {Status::line, std::move(line)};
    }
  }
}

bool LineReader::dropBufferedLine() {
  std::size_t feed = buffer_.find('\n');
  if (feed == std::string::npos) {
    buffer_.clear();
    return false;
  }
  buffer_.erase(0, feed + 1);
  return true;
}

void LineReader::skipLine() {
  for (;;) {
    if (dropBufferedLine()) return;
    if (!fill(kChunk)) return;
  }
}

bool LineReader::trySkipLine() {
  for (;;) {
    if (dropBufferedLine() || ended_) return true;
    pollfd ready{fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    // A descriptor poll cannot watch is left to skipLine(), which reads it.
    if (polled <= 0) return false;
    if (!fill(kChunk)) return true;
  }
}

}  // namespace vesk::bluetooth
