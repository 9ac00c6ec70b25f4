/*
 * Encodes an event, a message and an optional code as one line-feed-terminated JSON line for a
 * sink, and writes byte runs to a descriptor until every byte is taken.
 */
#include "event_line.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

namespace vesk::bluetooth {

std::optional<std::string> encodeEventLine(std::string_view event, std::string_view message,
                                           std::optional<std::string_view> code) {
  // nlohmann::json keeps object keys sorted, so a line reads code, event, message whatever the
  // order here.
  std::map<std::string, std::string> members{{"event", std::string(event)},
                                             {"message", std::string(message)}};
  if (code) members.emplace("code", std::string(*code));
  try {
    std::string line = nlohmann::json(members).dump();
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception&) {
    // dump() throws on text that is not valid UTF-8; the line is then dropped whole rather than
    // sent in part.
    return std::nullopt;
  }
}

void emit(const LineSink& sink, std::string_view event, std::string_view message,
          std::optional<std::string_view> code) {
  if (auto line = encodeEventLine(event, message, code)) sink(*line);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace vesk::bluetooth
