// VeskBluetooth's registration road with any bytes as standard input, through
// the real entry on fakes (virtual clock, fake Bluetooth and sharing
// services).
//
// Input: the bytes of standard input. When they end with the request line's
// line feed and nothing more, standard input then stays open, as a host keeps
// it while the registration runs; otherwise it ends after the bytes, which
// cancels an accepted request at once.
//
// The verdict is this target's own (document_rules.h): a request line is
// accepted exactly when it is at most 32768 bytes of UTF-8 JSON without a NUL,
// an object with string "name" and "link", "mode" a string, null or absent,
// and a link that begins with the setup prefix. A refused line gets exactly
// the one invalid-configuration line. An accepted one takes the road its mode
// names with the link it holds: a link longer than a session holds cannot
// start; on the peripheral road a phone that knows the code reads back
// exactly the link, page by page, and `info` serves a prefix of the name; on
// the AirDrop road the sharing service is handed exactly the link, and a link
// is taken exactly when it is a URL (the prefix, then query and fragment
// characters). Every output line is one JSON object with a string "event" and
// "message", and a run ends with the documented lines.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "configuration.h"
#include "document_rules.h"
#include "entry.h"
#include "fuzz_input.h"
#include "line_reader.h"
#include "platform/fake/fake_application.h"
#include "platform/fake/fake_peripheral_manager.h"
#include "platform/fake/fake_sharing_service.h"

namespace {

using namespace vesk::bluetooth;
using nlohmann::json;

constexpr std::size_t kLineBytes = 32768;
constexpr std::string_view kPrefix = "veskremote://setup?";
constexpr std::size_t kLinkBytes = 16384;
constexpr char kCode[] = "004711";
constexpr std::int64_t kPageBytes = 192;

// Standard input: a pipe holding the bytes, its writing end closed unless the
// input stays open.
class PipeInput {
 public:
  PipeInput(const std::string& bytes, bool stays_open) {
    FUZZ_CHECK(::pipe2(ends_, O_CLOEXEC) == 0, "pipe2 failed");
    FUZZ_CHECK(::fcntl(ends_[1], F_SETPIPE_SZ, 1 << 17) >= 0, "cannot grow the pipe");
    FUZZ_CHECK(::write(ends_[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
               "short write to the pipe");
    if (!stays_open) close(1);
  }
  ~PipeInput() {
    close(0);
    close(1);
  }
  int fd() const { return ends_[0]; }

 private:
  void close(int end) {
    if (ends_[end] >= 0) ::close(ends_[end]);
    ends_[end] = -1;
  }
  int ends_[2] = {-1, -1};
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

// Whether `link` (which begins with the prefix) is a URL: after the "?" a
// query and an optional fragment, of unreserved and sub-delimiter characters,
// ":", "@", "/", "?" and percent escapes of two hexadecimal digits.
bool IsUrl(std::string_view link) {
  constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?";
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  bool fragment = false;
  for (std::size_t i = kPrefix.size(); i < link.size(); ++i) {
    const char c = link[i];
    if (c == '#' && !fragment) {
      fragment = true;
    } else if (c == '%') {
      if (i + 2 >= link.size() || !hex(link[i + 1]) || !hex(link[i + 2])) return false;
      i += 2;
    } else if (kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// What a phone that knows the code finds on the peripheral, checked against
// the request it was started with.
void CheckPeripheral(FakePeripheralManager& manager, const vesk::fuzz::RequestLineRule& request) {
  std::array<std::uint8_t, 16> id{};
  id[15] = 7;
  const Uuid phone(id);

  const auto info = manager.read(phone, BluetoothEnrollment::uuidOf(BluetoothEnrollment::info));
  FUZZ_CHECK(info && info->result == AttResult::success && info->value, "info was not served");
  const std::string name(info->value->begin(), info->value->end());
  FUZZ_CHECK(request.name.starts_with(name) && name.find('\0') == std::string::npos,
             "info serves \"" + name + "\", which does not begin the name");

  std::string rebuilt;
  for (std::int64_t offset = 0;; offset += kPageBytes) {
    const json asked = {{"code", kCode}, {"offset", offset}, {"complete", false}};
    const std::string text = asked.dump();
    const auto written =
        manager.write(phone, BluetoothEnrollment::uuidOf(BluetoothEnrollment::request),
                      std::vector<std::uint8_t>(text.begin(), text.end()));
    FUZZ_CHECK(written && written->result == AttResult::success,
               "the page at " + std::to_string(offset) + " was refused");
    const auto read =
        manager.read(phone, BluetoothEnrollment::uuidOf(BluetoothEnrollment::response));
    FUZZ_CHECK(read && read->result == AttResult::success && read->value,
               "the page at " + std::to_string(offset) + " was not served");
    const auto page =
        vesk::fuzz::PageRule::judge(std::string(read->value->begin(), read->value->end()));
    FUZZ_CHECK(page && page->offset == offset &&
                   page->total == static_cast<std::int64_t>(request.link.size()),
               "the page at " + std::to_string(offset) + " is no page of the link");
    rebuilt.append(page->data.begin(), page->data.end());
    if (offset + kPageBytes >= page->total) break;
  }
  FUZZ_CHECK(rebuilt == request.link, "the pages hold another link than the request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t feed = input.find('\n');
  const bool stays_open = feed != std::string::npos && feed + 1 == input.size();
  PipeInput stdin_bytes(input, stays_open);
  LineReader reader(stdin_bytes.fd());
  FakeApplication application;
  FakeSharingServices sharing;
  FakeBluetoothSystem* bluetooth = nullptr;
  std::string output;
  EntryEnvironment environment{
      application,
      [&application, &bluetooth] {
        auto made = std::make_unique<FakeBluetoothSystem>(application);
        bluetooth = made.get();
        return std::unique_ptr<BluetoothSystem>(std::move(made));
      },
      sharing,
      reader,
      [&output](std::string_view line) { output += line; },
      // The watch's work waits for a line that never comes: it is never run.
      [](std::function<void()>) { return true; },
      [] { return 4711u; },
  };

  // What the request asks for, judged here; once the road has started, the
  // phone or the host acts on it.
  const std::string line = input.substr(0, feed);
  auto request =
      line.size() <= kLineBytes ? vesk::fuzz::RequestLineRule::judge(line) : std::nullopt;
  if (request && !request->link.starts_with(kPrefix)) request.reset();
  const bool airdrop = request && request->mode == "airdrop";
  bool inspected = false;
  if (stays_open) {
    application.asyncAfter(1.0, [&] {
      inspected = true;
      if (airdrop) {
        FakeSharingService* service = sharing.airDrop();
        FUZZ_CHECK(service->performed() == std::vector<std::vector<std::string>>{{request->link}},
                   "AirDrop was not handed exactly the link");
        service->reportShared();
      } else if (request) {
        FUZZ_CHECK(bluetooth != nullptr && bluetooth->manager() != nullptr);
        CheckPeripheral(*bluetooth->manager(), *request);
      }
    });
  }

  FUZZ_CHECK(helperMain({}, environment) == 0);
  const std::vector<json> lines = Lines(output);

  if (!request) {
    FUZZ_CHECK(
        lines.size() == 1 && Is(lines[0], "error", "Invalid Bluetooth registration configuration."),
        "a request the rule refuses got " + output);
    return 0;
  }
  FUZZ_CHECK(
      lines.empty() || !Is(lines[0], "error", "Invalid Bluetooth registration configuration."),
      "refused a request the rule accepts: " + line.substr(0, 300));
  const bool starts = request->link.size() <= kLinkBytes && (!airdrop || IsUrl(request->link));
  if (!starts) {
    FUZZ_CHECK(
        lines.size() == 1 && Is(lines[0], "error", "Could not start Bluetooth registration."),
        "a link that cannot start got " + output);
    return 0;
  }
  FUZZ_CHECK(lines.empty() || !Is(lines[0], "error", "Could not start Bluetooth registration."),
             "a link that can start did not: " + request->link.substr(0, 300));

  if (!stays_open) {
    // Cancelled at once: the peripheral ends without a line, AirDrop with "expired".
    if (airdrop) {
      FUZZ_CHECK(lines.size() == 1 &&
                     Is(lines[0], "expired", "Sending stopped. Tap Send Again to try again."),
                 output);
    } else {
      FUZZ_CHECK(lines.empty(), output);
    }
    return 0;
  }
  FUZZ_CHECK(inspected, "the run ended before the phone could look");
  FUZZ_CHECK(lines.size() == 2, output);
  if (airdrop) {
    FUZZ_CHECK(
        Is(lines[0], "ready", "Choose your iPhone in AirDrop, then tap Accept on the iPhone.") &&
            Is(lines[1], "complete",
               "Connection link sent. Vesk will check your Mac on the iPhone."),
        output);
  } else {
    FUZZ_CHECK(lines[0].size() == 3 && lines[0]["event"] == "ready" &&
                   lines[0]["message"] == "Waiting for your iPhone…" && lines[0]["code"] == kCode,
               output);
    FUZZ_CHECK(Is(lines[1], "expired", "Registration expired. Start Bluetooth registration again."),
               output);
  }
  return 0;
}
