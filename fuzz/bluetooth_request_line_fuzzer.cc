// VeskBluetooth's registration road with any bytes as standard input, through
// the real entry on fakes (virtual clock, fake Bluetooth and sharing
// services). Standard input ends after the bytes, so an accepted request is
// cancelled at once by the input watch.
//
// Invariants: every output line is one JSON object with a string "event" and
// "message"; a refused request gives exactly the one invalid-configuration
// line; an accepted request line is at most 32768 bytes of UTF-8 JSON text
// without a NUL byte, with a link that begins with the setup prefix, and its
// Configuration survives being written out and read back; and an accepted
// request ends without a line (peripheral), with "expired" (AirDrop) or with
// the start error.
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "configuration.h"
#include "entry.h"
#include "fuzz_input.h"
#include "line_reader.h"
#include "platform/fake/fake_application.h"
#include "platform/fake/fake_peripheral_manager.h"
#include "platform/fake/fake_sharing_service.h"

namespace {

using namespace vesk::bluetooth;
using nlohmann::json;

// Standard input holding `bytes` and then its end.
class MemoryInput {
 public:
  explicit MemoryInput(const std::string& bytes) : fd_(::memfd_create("stdin", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0, "memfd_create failed");
    FUZZ_CHECK(writeAll(fd_, bytes) && ::lseek(fd_, 0, SEEK_SET) == 0);
  }
  ~MemoryInput() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::vector<json> Lines(const std::string& output) {
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    FUZZ_CHECK(end != std::string::npos, "an unterminated line: " + output);
    json line = json::parse(output.substr(start, end - start), nullptr, false);
    FUZZ_CHECK(line.is_object() && line.contains("event") && line["event"].is_string() &&
                   line.contains("message") && line["message"].is_string(),
               "not an event line: " + output.substr(start, end - start));
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool Is(const json& line, std::string_view event, std::string_view message) {
  return line.size() == 2 && line["event"] == event && line["message"] == message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  MemoryInput stdin_bytes(input);
  LineReader reader(stdin_bytes.fd());
  FakeApplication application;
  FakeSharingServices sharing;
  std::string output;
  EntryEnvironment environment{
      application,
      [&application] {
        return std::unique_ptr<BluetoothSystem>(new FakeBluetoothSystem(application));
      },
      sharing,
      reader,
      [&output](std::string_view line) { output += line; },
      // Standard input has ended, so the watch's wait returns at once.
      [](std::function<void()> work) { work(); },
      [] { return 4711u; },
  };
  FUZZ_CHECK(helperMain({}, environment) == 0);
  const std::vector<json> lines = Lines(output);

  if (!lines.empty() && Is(lines[0], "error", "Invalid Bluetooth registration configuration.")) {
    FUZZ_CHECK(lines.size() == 1, output);
    return 0;
  }

  const std::string line = input.substr(0, input.find('\n'));
  FUZZ_CHECK(line.size() <= kMaximumRequestLineBytes,
             "accepted a request line of " + std::to_string(line.size()) + " bytes");
  FUZZ_CHECK(line.find('\0') == std::string::npos, "accepted a request line with a NUL byte");
  FUZZ_CHECK(vesk::fuzz::IsUtf8(line), "accepted a request line that is not UTF-8");
  auto configuration = Configuration::fromJson(line);
  FUZZ_CHECK(configuration.has_value(), "the entry took a line that does not decode");
  FUZZ_CHECK(configuration->link.starts_with(kSetupLinkPrefix), configuration->link);

  json written = {{"name", configuration->name}, {"link", configuration->link}};
  if (configuration->mode) written["mode"] = *configuration->mode;
  auto again = Configuration::fromJson(written.dump());
  FUZZ_CHECK(again && again->name == configuration->name && again->link == configuration->link &&
                 again->mode == configuration->mode,
             "the request does not survive being written out: " + written.dump());

  if (lines.empty()) {
    FUZZ_CHECK(!configuration->wantsAirDrop(), "the AirDrop road ended without a line");
    return 0;
  }
  FUZZ_CHECK(lines.size() == 1, output);
  FUZZ_CHECK(Is(lines[0], "error", "Could not start Bluetooth registration.") ||
                 (configuration->wantsAirDrop() &&
                  Is(lines[0], "expired", "Sending stopped. Tap Send Again to try again.")),
             output);
  return 0;
}
