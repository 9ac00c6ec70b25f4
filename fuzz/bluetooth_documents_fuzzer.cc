// The documents that cross the air in an enrollment, and their Base64.
//
// The first byte picks what the rest is: a Request document, a Page document,
// a Base64 text, or bytes to encode. The verdict is this target's own
// (document_rules.h): a text decodes exactly when the rule takes it, to the
// values the rule reads from it, so "offset" and "total" must be JSON integers
// that a signed 64-bit field holds and "data" the canonical Base64 of the
// page's bytes. What the encoders write must be read back by the same rule as
// the value encoded, and Base64 must take exactly the canonical texts and turn
// any bytes into one of them.
#include <string>

#include "document_rules.h"
#include "enrollment/base64.h"
#include "enrollment/enrollment.h"
#include "fuzz_input.h"

namespace {

using namespace vesk::bluetooth;
using namespace vesk::bluetooth::BluetoothEnrollment;
using vesk::fuzz::EnrollmentRequestRule;
using vesk::fuzz::PageRule;

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

void CheckRequest(const Request& request, const EnrollmentRequestRule& rule,
                  const std::string& what) {
  FUZZ_CHECK(request.code == rule.code && request.offset == rule.offset &&
                 request.complete == rule.complete,
             what + " holds other values than the document");
}

void FuzzRequest(const std::string& text) {
  const auto rule = EnrollmentRequestRule::judge(text);
  const auto request = Request::fromJson(text);
  FUZZ_CHECK(request.has_value() == rule.has_value(),
             (rule ? "refused the request " : "accepted the request ") + Quoted(text));
  if (!request) return;
  CheckRequest(*request, *rule, "the decoded request " + Quoted(text));
  const std::string written = request->toJson();
  const auto reread = EnrollmentRequestRule::judge(written);
  FUZZ_CHECK(reread.has_value(), "an encoded request is no request: " + written);
  CheckRequest(*request, *reread, "the encoded request " + written);
}

void CheckPage(const Page& page, const PageRule& rule, const std::string& what) {
  FUZZ_CHECK(page.offset == rule.offset && page.total == rule.total && page.data == rule.data,
             what + " holds other values than the document");
}

void FuzzPage(const std::string& text) {
  const auto rule = PageRule::judge(text);
  const auto page = Page::fromJson(text);
  FUZZ_CHECK(page.has_value() == rule.has_value(),
             (rule ? "refused the page " : "accepted the page ") + Quoted(text));
  if (!page) return;
  CheckPage(*page, *rule, "the decoded page " + Quoted(text));
  const std::string written = page->toJson();
  const auto reread = PageRule::judge(written);
  FUZZ_CHECK(reread.has_value(), "an encoded page is no page: " + written);
  CheckPage(*page, *reread, "the encoded page " + written);
}

void FuzzBase64Text(const std::string& text) {
  const auto expected = vesk::fuzz::CanonicalBase64(text);
  const auto bytes = base64Decode(text);
  FUZZ_CHECK(bytes.has_value() == expected.has_value(),
             (expected ? "refused the canonical text " : "accepted the text ") + Quoted(text));
  if (bytes) FUZZ_CHECK(*bytes == *expected, "decoded other bytes from " + Quoted(text));
}

void FuzzBytes(const std::string& raw) {
  const Bytes bytes(raw.begin(), raw.end());
  const std::string text = base64Encode(bytes);
  FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4, "encoded to " + Quoted(text));
  const auto back = vesk::fuzz::CanonicalBase64(text);
  FUZZ_CHECK(back.has_value() && *back == bytes,
             "the encoding is not the canonical text of the bytes: " + Quoted(text));
  // A page carrying them, as the peripheral writes it and a phone reads it.
  const Page page(static_cast<std::int64_t>(raw.size()) * 192,
                  static_cast<std::int64_t>(raw.size()), bytes);
  const auto read = PageRule::judge(page.toJson());
  FUZZ_CHECK(read.has_value(), "an encoded page is no page: " + page.toJson());
  CheckPage(page, *read, "the encoded page " + page.toJson());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  const std::uint8_t what = input.byte();
  const std::string rest = input.rest();
  switch (what % 4) {
    case 0:
      FuzzRequest(rest);
      break;
    case 1:
      FuzzPage(rest);
      break;
    case 2:
      FuzzBase64Text(rest);
      break;
    case 3:
      FuzzBytes(rest);
      break;
  }
  return 0;
}
