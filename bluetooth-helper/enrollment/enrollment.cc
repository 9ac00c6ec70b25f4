/*
 * Implements the enrollment wire formats and their state. Request and Page decode through
 * parseObject and typed member helpers that refuse any other JSON type; Page carries its bytes as
 * canonical Base64. Session::create checks the payload and code and fixes the deadline. Each
 * page() call then applies its rules in a fixed order and serves a slice of the payload, records
 * completion, or refuses, counting wrong codes up to a lockout. Assembly::append is the receiving
 * side and accepts only the page that extends its data exactly.
 */
#include "enrollment/enrollment.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "enrollment/base64.h"
#include "text/json_text.h"

namespace vesk::bluetooth::BluetoothEnrollment {
namespace {

using nlohmann::json;

std::optional<json> parseObject(std::string_view text) {
  json value = text::parseDocument(text);
  if (!value.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
  return value;
}

// Members must have their exact JSON type: a float such as 1.0 is no integer.
std::optional<std::int64_t> integerMember(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // nlohmann stores non-negative integers as unsigned, so they are checked first. A value above
  // INT64_MAX, such as 9223372036854775808, is refused instead of being cast to a negative number.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  // Floats fail both integer checks, so 0.0 and 1e2 are refused.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

const std::string* stringMember(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  // Points into `object`, so it is valid only while that json value lives; callers copy the string
  // before `object` goes away.
  return it->get_ptr<const std::string*>();
}

// The code is the one secret a central proves; compare without leaking how
// many leading digits were right through timing.
bool sameCode(const std::string& given, const std::string& expected) {
  // Lengths are compared first because sodium_memcmp compares a fixed byte count. Since create()
  // makes every code six bytes, only the content comparison depends on the secret.
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

Uuid uuidOf(std::string_view text) {
  // Text that does not parse yields a default-constructed Uuid instead of an error.
  return Uuid::fromString(text).value_or(Uuid());
}

std::string_view toString(Failure failure) {
  switch (failure) {
    case Failure::expired:
      return "expired";
    case Failure::denied:
      return "denied";
    case Failure::malformed:
      return "malformed";
    case Failure::locked:
      return "locked";
  }
  // Reached only for a value outside the four enumerators, which the switch does not cover.
  return "unknown";
}

std::optional<Request> Request::fromJson(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::nullopt;
  const std::string* code = stringMember(*object, "code");
  auto offset = integerMember(*object, "offset");
  auto complete = object->find("complete");
  if (code == nullptr || !offset || complete == object->end() || !complete->is_boolean()) {
    return std::nullopt;
  }
  return Request(*code, *offset, complete->get<bool>());
}

std::string Request::toJson() const {
  json object = {{"code", code}, {"offset", offset}, {"complete", complete}};
  // The replace handler writes invalid UTF-8 in the code as replacement characters instead of
  // throwing. Such a request then round-trips with a different code.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Page> Page::fromJson(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::nullopt;
  auto offset = integerMember(*object, "offset");
  auto total = integerMember(*object, "total");
  const std::string* data = stringMember(*object, "data");
  if (!offset || !total || data == nullptr) return std::nullopt;
  auto bytes = base64Decode(*data);
  if (!bytes) return std::nullopt;
  return Page(*offset, *total, std::move(*bytes));
}

std::string Page::toJson() const {
  json object = {{"offset", offset}, {"total", total}, {"data", base64Encode(data)}};
  // Base64 text is plain ASCII, so the default dump handler never meets invalid UTF-8. Keys come
  // out in sorted order: data, offset, total.
  return object.dump();
}

std::expected<Session, Failure> Session::create(Bytes payload, std::string code, double now) {
  // The size is compared as int64 against maximumSize: 1 and 16384 bytes pass, while 0 and 16385
  // are refused.
  if (payload.empty() || static_cast<std::int64_t>(payload.size()) > maximumSize) {
    return std::unexpected(Failure::malformed);
  }
  // Only single ASCII bytes '0' to '9' count as digits. Digits from other scripts take several
  // bytes each, so they fail the length test as well.
  if (code.size() != 6 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(Failure::malformed);
  }
  return Session(std::move(payload), std::move(code), now + lifetime);
}

std::expected<std::optional<Page>, Failure> Session::page(const Request& incoming,
                                                          const Uuid& central, double now) {
  // Rules are applied in order and the first one that applies decides: expiry, then lockout, then
  // a foreign central, then the code. With creation at 500 the deadline is 620, so now = 620 is
  // expired and 619.999 is not. A completed session also answers expired, and a foreign central is
  // denied without a wrong code being counted.
  if (!(now < deadline_) || completed_) return std::unexpected(Failure::expired);
  if (locked_) return std::unexpected(Failure::locked);
  if (owner_ && *owner_ != central) return std::unexpected(Failure::denied);
  if (!sameCode(incoming.code, code_)) {
    ++failures_;
    // Wrong codes from any central add to one count, and a correct code never resets it. The first
    // four misses return denied; the fifth locks the session and drops the payload.
    if (failures_ >= kAllowedFailures) {
      locked_ = true;
      releasePayload();
      return std::unexpected(Failure::locked);
    }
    return std::unexpected(Failure::denied);
  }
  const auto length = static_cast<std::int64_t>(payload_.size());
  // An offset equal to the length passes here only because a completion request names exactly that
  // offset.
  if (incoming.offset < 0 || incoming.offset > length) return std::unexpected(Failure::malformed);
  if (incoming.complete) {
    // Completion needs the owner, which is bound only when a page is served. Completing before any
    // page, at another offset, or past the end is refused as malformed.
    if (owner_ && *owner_ == central && incoming.offset == length) {
      completed_ = true;
      releasePayload();
      return std::optional<Page>();
    }
    return std::unexpected(Failure::malformed);
  }
  // Pages start on 192-byte boundaries. For a 400-byte payload the only valid page offsets are 0,
  // 192 and 384.
  if (incoming.offset % pageSize != 0 || incoming.offset >= length) {
    return std::unexpected(Failure::malformed);
  }
  // The first served page binds the central. A foreign central was already refused above, so later
  // assignments rewrite the same owner.
  owner_ = central;
  // The last page may be short: offset 384 of 400 gives end 400 and a 16-byte page.
  const auto end = std::min(incoming.offset + pageSize, length);
  return std::optional<Page>(Page(
      incoming.offset, length, Bytes(payload_.begin() + incoming.offset, payload_.begin() + end)));
}

void Session::releasePayload() {
  payload_.clear();
  // clear() keeps the capacity; shrink_to_fit asks for that buffer to be released as well.
  payload_.shrink_to_fit();
}

std::expected<bool, Failure> Assembly::append(const Page& page) {
  // A total below 1 or above 16384 is refused before the page is looked at.
  if (page.total < 1 || page.total > maximumSize) return std::unexpected(Failure::malformed);
  if (total_ && page.total != *total_) return std::unexpected(Failure::malformed);
  // The page must start exactly where the data ends, so pages are accepted only in order, with no
  // gap or overlap.
  if (page.offset != static_cast<std::int64_t>(data.size())) {
    return std::unexpected(Failure::malformed);
  }
  if (page.data.empty()) return std::unexpected(Failure::malformed);
  const auto size = static_cast<std::int64_t>(page.data.size());
  const std::int64_t remainder = page.total - page.offset;
  // While 192 or more bytes remain, the page must be full; otherwise it must carry exactly the
  // remainder. For total 400, offsets 0 and 192 need 192 bytes and 384 needs 16. At offset equal
  // to total the remainder is 0, so no non-empty page fits.
  if (remainder >= pageSize) {
    if (size != pageSize) return std::unexpected(Failure::malformed);
  } else if (page.total < page.offset || size != remainder) {
    return std::unexpected(Failure::malformed);
  }
  // State changes only after every check has passed, so a refused page leaves data and total as
  // they were.
  total_ = page.total;
  data.insert(data.end(), page.data.begin(), page.data.end());
  return static_cast<std::int64_t>(data.size()) == *total_;
}

}  // namespace vesk::bluetooth::BluetoothEnrollment
