// The documents that cross the air in an enrollment, and their Base64.
//
// The first byte picks what the rest is: a Request document, a Page document,
// a Base64 text, or bytes to encode. Invariants: a decoded document encodes
// to a document that decodes to the same value; a decoded Page's data is the
// one canonical Base64 text of its bytes (so the page re-encodes to the same
// text); decoding accepts only well-formed UTF-8 JSON text without a stray
// NUL; any bytes survive encoding and decoding unchanged.
#include <nlohmann/json.hpp>
#include <string>

#include "enrollment/base64.h"
#include "enrollment/enrollment.h"
#include "fuzz_input.h"

namespace {

using namespace vesk::bluetooth;
using namespace vesk::bluetooth::BluetoothEnrollment;

// What any accepted document must be: JSON text has no raw NUL and is UTF-8.
void CheckAcceptedText(const std::string& text) {
  FUZZ_CHECK(text.find('\0') == std::string::npos, "accepted a document with a NUL byte");
  FUZZ_CHECK(vesk::fuzz::IsUtf8(text), "accepted a document that is not UTF-8");
}

void FuzzRequest(const std::string& text) {
  auto request = Request::fromJson(text);
  if (!request) return;
  CheckAcceptedText(text);
  auto again = Request::fromJson(request->toJson());
  FUZZ_CHECK(again.has_value(), "an encoded Request does not decode: " + request->toJson());
  FUZZ_CHECK(*again == *request, request->toJson());
}

void FuzzPage(const std::string& text) {
  auto page = Page::fromJson(text);
  if (!page) return;
  CheckAcceptedText(text);
  // The document parsed, so the same parser gives the member back as written.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(json.is_object() && json.contains("data") && json["data"].is_string());
  const std::string& data = json["data"].get_ref<const std::string&>();
  FUZZ_CHECK(
      base64Encode(page->data) == data,
      "page data \"" + data + "\" is not the canonical text \"" + base64Encode(page->data) + "\"");
  auto again = Page::fromJson(page->toJson());
  FUZZ_CHECK(again.has_value(), "an encoded Page does not decode: " + page->toJson());
  FUZZ_CHECK(*again == *page, page->toJson());
}

void FuzzBase64Text(const std::string& text) {
  auto bytes = base64Decode(text);
  if (!bytes) return;
  FUZZ_CHECK(base64Encode(*bytes) == text, "accepted the non-canonical text \"" + text + "\"");
}

void FuzzBytes(const std::string& raw) {
  const Bytes bytes(raw.begin(), raw.end());
  const std::string text = base64Encode(bytes);
  FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4);
  auto back = base64Decode(text);
  FUZZ_CHECK(back.has_value() && *back == bytes, "encoded bytes do not decode: " + text);
  // A page carrying them, as the peripheral writes it and a phone reads it.
  const Page page(static_cast<std::int64_t>(raw.size()) * 192,
                  static_cast<std::int64_t>(raw.size()), bytes);
  auto read = Page::fromJson(page.toJson());
  FUZZ_CHECK(read.has_value() && *read == page, page.toJson());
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
