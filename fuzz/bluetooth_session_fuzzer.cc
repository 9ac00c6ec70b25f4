// One Bluetooth registration driven by a byte-coded sequence of reads and
// writes from three centrals, through the real EnrollmentPeripheral and
// Session on the fake peripheral manager and a virtual clock.
//
// Each step is one byte (what to do) and its operands: a page request, the
// next page of the central's own assembly, a completion, a whole read of
// `response`, a read at an offset, raw bytes written anywhere, a batch of
// two writes, or time passing. The target writes and reads the documents
// itself (document_rules.h), and models the session's rules on its own.
// Invariants checked after every step:
//   - a write is accepted exactly when the model's rules, tried in their
//     order (expired, locked, another central's, wrong code, offset, page or
//     completion), accept it; every write that is no request document is
//     refused as such;
//   - wrong codes are counted only from the bound central (or while unbound)
//     and while the session is open; the fifth locks it, and a wrong code is
//     never answered with success;
//   - once a central has received a page, no other central gets a write
//     accepted or reads `response`;
//   - every page served decodes and carries exactly the link's bytes at its
//     offset, with the link's length as total; a read at an offset serves the
//     rest of the same document;
//   - the lines are at most one "ready" first and at most one final line.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "configuration.h"
#include "document_rules.h"
#include "enrollment/enrollment.h"
#include "fuzz_input.h"
#include "peripheral/enrollment_peripheral.h"
#include "platform/fake/fake_application.h"
#include "platform/fake/fake_peripheral_manager.h"

namespace {

using namespace vesk::bluetooth;
namespace BE = vesk::bluetooth::BluetoothEnrollment;
using Response = FakePeripheralManager::Response;

constexpr char kCode[] = "004711";
// The protocol's constants, stated here rather than taken from the code.
constexpr std::int64_t kPageBytes = 192;
constexpr double kLifetime = 120;
constexpr std::size_t kCentrals = 3;

struct Line {
  std::string event;
  std::string message;
};

std::vector<std::uint8_t> BytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// A request document as a phone writes it. A code typed as bytes that are
// not UTF-8 goes out with replacement characters, still a wrong code.
std::string Document(const BE::Request& request) {
  return nlohmann::json{
      {"code", request.code}, {"offset", request.offset}, {"complete", request.complete}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TextOf(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool Succeeded(const std::optional<Response>& response) {
  return response && response->result == AttResult::success;
}

class Run {
 public:
  explicit Run(vesk::fuzz::FuzzInput& input) : input_(input) {
    // A link of any length to 1500 bytes, or (top bit set) one that ends on
    // the page grid, where the last page is whole and the next offset is the
    // link's length.
    const std::uint32_t choice = input_.u32();
    const std::size_t length = (choice & 0x80000000u)
                                   ? static_cast<std::size_t>(kPageBytes) * (1 + choice % 7)
                                   : 1 + choice % 1500;
    link_ = std::string(kSetupLinkPrefix);
    while (link_.size() < length) link_.push_back(static_cast<char>('a' + link_.size() % 26));
    link_.resize(length);
    for (std::size_t i = 0; i < kCentrals; ++i) {
      std::array<std::uint8_t, 16> bytes{};
      bytes[15] = static_cast<std::uint8_t>(i + 1);
      centrals_[i] = Uuid(bytes);
    }
    auto made = EnrollmentPeripheral::make(
        Configuration{"Studio Mac", link_, std::nullopt}, bluetooth_, application_,
        [this](std::string_view event, std::string_view message, std::optional<std::string_view>) {
          lines_.push_back({std::string(event), std::string(message)});
        },
        [] { return 4711u; });
    FUZZ_CHECK(made.has_value(), "a link of " + std::to_string(length) + " bytes was refused");
    peripheral_ = *made;
    deadline_ = application_.uptime() + kLifetime;
    application_.runUntilIdle();
    FUZZ_CHECK(lines_.size() == 1 && lines_[0].event == "ready");
  }

  void step() {
    const std::uint8_t op = input_.byte();
    const std::size_t c = input_.byte() % kCentrals;
    switch (op % 8) {
      case 0: {  // a page request at a page or any offset
        const std::uint8_t k = input_.byte();
        const auto offset = k < 250 ? static_cast<std::int64_t>(k) * kPageBytes
                                    : static_cast<std::int64_t>(input_.u32() % 20000) - 1000;
        writeRequest(c, BE::Request(codeChoice(), offset));
        break;
      }
      case 1:  // the next page of the central's own assembly
        writeRequest(c, BE::Request(kCode, static_cast<std::int64_t>(assembly_[c].data.size())));
        break;
      case 2: {  // a completion
        std::int64_t offset = static_cast<std::int64_t>(assembly_[c].data.size());
        if (input_.flag()) offset = static_cast<std::int64_t>(link_.size());
        if (input_.flag()) offset = static_cast<std::int64_t>(input_.u32() % 20000);
        writeRequest(c, BE::Request(codeChoice(), offset, true));
        break;
      }
      case 3:
        readPage(c, 1 + input_.byte() % 64);
        break;
      case 4:
        readAt(c, input_.byte());
        break;
      case 5: {  // raw bytes to a characteristic, maybe at an offset
        const std::array<std::string_view, 3> targets = {BE::request, BE::response, BE::info};
        const std::string_view target = targets[input_.byte() % targets.size()];
        const std::int64_t offset = input_.flag() ? input_.byte() : 0;
        const std::string bytes = input_.short_text();
        const bool seen = target == BE::request && offset == 0 &&
                          bytes.size() <= EnrollmentPeripheral::kMaximumRequestBytes;
        const auto request = seen ? vesk::fuzz::EnrollmentRequestRule::judge(bytes) : std::nullopt;
        auto response = manager().write(centrals_[c], BE::uuidOf(target), BytesOf(bytes), offset);
        if (request) {
          account(c, BE::Request(request->code, request->offset, request->complete), response);
        } else {
          FUZZ_CHECK(response && response->result == AttResult::invalidAttributeValueLength,
                     "a write that is no request document was not refused as such");
        }
        break;
      }
      case 6: {  // two requests in one batch: refused whole, nothing changes
        const std::int64_t failures = peripheral_->session().failures();
        AttRequest first{0, BE::uuidOf(BE::request), centrals_[c], 0,
                         BytesOf(Document(BE::Request(kCode, 0)))};
        AttRequest second = first;
        auto response = manager().writeBatch({first, second});
        FUZZ_CHECK(response && response->result == AttResult::invalidAttributeValueLength);
        FUZZ_CHECK(peripheral_->session().failures() == failures);
        break;
      }
      case 7:
        application_.advance(input_.byte() * 0.5);
        break;
    }
    checkLines();
  }

 private:
  FakePeripheralManager& manager() { return *bluetooth_.manager(); }

  std::string codeChoice() {
    if (!input_.flag()) return kCode;
    std::string wrong = input_.text(6);
    return wrong == kCode ? std::string("004712") : wrong;
  }

  void writeRequest(std::size_t c, const BE::Request& request) {
    const std::string json = Document(request);
    auto response = manager().write(centrals_[c], BE::uuidOf(BE::request), BytesOf(json));
    if (json.size() > EnrollmentPeripheral::kMaximumRequestBytes) {
      FUZZ_CHECK(response && response->result == AttResult::invalidAttributeValueLength);
      return;
    }
    account(c, request, response);
  }

  // Keeps the model of the session in step with one decoded request's answer.
  void account(std::size_t c, const BE::Request& request, const std::optional<Response>& response) {
    FUZZ_CHECK(response.has_value(), "a write went unanswered");
    const bool open = application_.uptime() < deadline_ && !completed_ && !locked_;
    const bool admitted = !bound_ || *bound_ == c;
    const bool wrong = request.code != kCode;
    if (open && admitted && wrong) {
      ++wrongCodes_;
      if (wrongCodes_ == 5) locked_ = true;
    }
    // The session's rules, in their order: the first that applies decides.
    const auto length = static_cast<std::int64_t>(link_.size());
    bool accepted = open && admitted && !wrong && request.offset >= 0 && request.offset <= length;
    if (request.complete) {
      accepted = accepted && bound_ == c && request.offset == length;
    } else {
      accepted = accepted && request.offset % kPageBytes == 0 && request.offset < length;
    }
    FUZZ_CHECK(Succeeded(response) == accepted, std::string(accepted ? "refused" : "accepted") +
                                                    " the request " + Document(request) +
                                                    " of central " + std::to_string(c));
    const BE::Session& session = peripheral_->session();
    FUZZ_CHECK(session.failures() == wrongCodes_,
               "session counts " + std::to_string(session.failures()) + " wrong codes, " +
                   std::to_string(wrongCodes_) + " were given");
    FUZZ_CHECK(session.locked() == locked_);
    FUZZ_CHECK(session.failures() <= 5);
    if (!Succeeded(response)) {
      FUZZ_CHECK(
          response->result == AttResult::insufficientAuthorization,
          "a refused request answered " + std::to_string(static_cast<int>(response->result)));
      return;
    }
    FUZZ_CHECK(!wrong, "a wrong code was accepted");
    FUZZ_CHECK(open, "a request was accepted after the session ended");
    FUZZ_CHECK(admitted, "central " + std::to_string(c) + " was answered although central " +
                             std::to_string(*bound_) + " holds the registration");
    if (request.complete) {
      FUZZ_CHECK(bound_ && *bound_ == c, "a completion by a central that never got a page");
      FUZZ_CHECK(request.offset == static_cast<std::int64_t>(link_.size()));
      FUZZ_CHECK(session.completed());
      completed_ = true;
      if (assembly_[c].total() &&
          static_cast<std::int64_t>(assembly_[c].data.size()) == *assembly_[c].total()) {
        FUZZ_CHECK(assembly_[c].data == BytesOf(link_), "the phone rebuilt another link");
      }
    } else {
      bound_ = c;
    }
  }

  // Reads the whole `response` document in parts of `chunk` bytes.
  void readPage(std::size_t c, std::size_t chunk) {
    std::string document;
    for (;;) {
      auto part = manager().read(centrals_[c], BE::uuidOf(BE::response),
                                 static_cast<std::int64_t>(document.size()));
      FUZZ_CHECK(part.has_value(), "a read went unanswered");
      if (!Succeeded(part)) {
        FUZZ_CHECK(part->result == AttResult::insufficientAuthorization);
        FUZZ_CHECK(document.empty(), "a document stopped being served halfway");
        checkNotServed(c);
        return;
      }
      const std::string text = TextOf(part->value).substr(0, chunk);
      if (text.empty()) break;
      document += text;
    }
    const auto page = checkServed(c, document);
    (void)assembly_[c].append(BE::Page(page.offset, page.total, page.data));
  }

  void readAt(std::size_t c, std::int64_t offset) {
    auto whole = manager().read(centrals_[c], BE::uuidOf(BE::response), 0);
    auto part = manager().read(centrals_[c], BE::uuidOf(BE::response), offset);
    FUZZ_CHECK(whole && part);
    if (!Succeeded(whole)) {
      FUZZ_CHECK(part->result == AttResult::insufficientAuthorization);
      checkNotServed(c);
      return;
    }
    const std::string document = TextOf(whole->value);
    checkServed(c, document);
    if (offset > static_cast<std::int64_t>(document.size())) {
      FUZZ_CHECK(part->result == AttResult::invalidOffset);
    } else {
      FUZZ_CHECK(Succeeded(part) && TextOf(part->value) == document.substr(offset),
                 "a read at offset " + std::to_string(offset) + " served other bytes");
    }
  }

  // The bound central keeps reading its page until the completion or the end.
  void checkNotServed(std::size_t c) {
    FUZZ_CHECK(!(bound_ == c && !completed_ && lines_.size() < 2),
               "the bound central was refused its page");
  }

  vesk::fuzz::PageRule checkServed(std::size_t c, const std::string& document) {
    FUZZ_CHECK(bound_ && *bound_ == c, "central " + std::to_string(c) + " read a page of central " +
                                           (bound_ ? std::to_string(*bound_) : "none"));
    FUZZ_CHECK(!completed_, "a page was served after the completion");
    auto page = vesk::fuzz::PageRule::judge(document);
    FUZZ_CHECK(page.has_value(), "the served document is no page: " + document);
    FUZZ_CHECK(page->total == static_cast<std::int64_t>(link_.size()), document);
    FUZZ_CHECK(page->offset >= 0 && page->offset % kPageBytes == 0 && page->offset < page->total,
               document);
    const std::string expected =
        link_.substr(static_cast<std::size_t>(page->offset), static_cast<std::size_t>(kPageBytes));
    FUZZ_CHECK(std::string(page->data.begin(), page->data.end()) == expected,
               "the page does not carry the link's bytes: " + document);
    return *page;
  }

  void checkLines() {
    FUZZ_CHECK(!lines_.empty() && lines_[0].event == "ready");
    FUZZ_CHECK(lines_.size() <= 2, "more than one final line");
    if (lines_.size() == 2) {
      FUZZ_CHECK(lines_[1].event != "ready");
      if (lines_[1].message == "Too many incorrect codes. Start a new registration.") {
        FUZZ_CHECK(locked_, "the lock-out line without a lock-out");
      }
    }
    if (locked_) FUZZ_CHECK(lines_.size() == 2, "locked without ending the registration");
  }

  vesk::fuzz::FuzzInput& input_;
  FakeApplication application_;
  FakeBluetoothSystem bluetooth_{application_};
  std::shared_ptr<EnrollmentPeripheral> peripheral_;
  std::vector<Line> lines_;
  std::string link_;
  std::array<Uuid, kCentrals> centrals_;
  std::array<BE::Assembly, kCentrals> assembly_;
  double deadline_ = 0;
  std::optional<std::size_t> bound_;
  std::int64_t wrongCodes_ = 0;
  bool locked_ = false;
  bool completed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  Run run(input);
  while (!input.empty()) run.step();
  return 0;
}
