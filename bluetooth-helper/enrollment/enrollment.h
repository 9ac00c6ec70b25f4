// The enrollment protocol: how one phone that knows the six-digit code fetches
// the setup payload page by page. Independent of the radio; the peripheral
// drives a Session, and a receiver rebuilds the payload with an Assembly.
//
// Session invariants: at most one of completed() and locked() ever becomes
// true and neither returns to false; after creation the payload is empty
// exactly when one of them is true; once bound, the owner never changes. The
// session has no timer: it compares the caller's clock readings with its
// deadline, and the caller must use one clock throughout.
//
// Sessions and assemblies are plain values without locks; use each from one
// thread at a time.
#ifndef VESK_BLUETOOTH_HELPER_ENROLLMENT_ENROLLMENT_H_
#define VESK_BLUETOOTH_HELPER_ENROLLMENT_ENROLLMENT_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uuid.h"

namespace vesk::bluetooth::BluetoothEnrollment {

inline constexpr std::string_view service = "9DA3E540-DF89-4EF5-B9E1-91A973B47F10";
inline constexpr std::string_view info = "9DA3E541-DF89-4EF5-B9E1-91A973B47F10";
inline constexpr std::string_view request = "9DA3E542-DF89-4EF5-B9E1-91A973B47F10";
inline constexpr std::string_view response = "9DA3E543-DF89-4EF5-B9E1-91A973B47F10";
inline constexpr double lifetime = 120;
inline constexpr std::int64_t pageSize = 192;
inline constexpr std::int64_t maximumSize = 16384;

using Bytes = std::vector<std::uint8_t>;

// The constants above as UUID values.
Uuid uuidOf(std::string_view text);

// Why an operation was refused. Carries no text: the user's words are chosen
// by whoever drives the protocol.
enum class Failure { expired, denied, malformed, locked };

std::string_view toString(Failure failure);

// What the phone writes. JSON: {"code": string, "offset": integer,
// "complete": boolean}, every member required, unknown members ignored.
// Integers are JSON numbers without fraction or exponent: 1.0 is refused.
struct Request {
  Request(std::string code_, std::int64_t offset_, bool complete_ = false)
      : code(std::move(code_)), offset(offset_), complete(complete_) {}

  static std::optional<Request> fromJson(std::string_view json);
  std::string toJson() const;

  std::string code;
  std::int64_t offset;
  bool complete;

  friend bool operator==(const Request&, const Request&) = default;
};

// What the phone reads back. JSON: {"offset": integer, "total": integer,
// "data": canonical standard Base64 with padding}.
struct Page {
  Page(std::int64_t offset_, std::int64_t total_, Bytes data_)
      : offset(offset_), total(total_), data(std::move(data_)) {}

  static std::optional<Page> fromJson(std::string_view json);
  std::string toJson() const;  // compact

  std::int64_t offset;
  std::int64_t total;
  Bytes data;

  friend bool operator==(const Page&, const Page&) = default;
};

class Session {
 public:
  // `now` is in seconds on the caller's clock. Refuses (malformed) an empty
  // payload, one longer than maximumSize, and a code that is not six ASCII digits.
  static std::expected<Session, Failure> create(Bytes payload, std::string code, double now);

  // Answers one `incoming` request of `central`: a page for an accepted page request,
  // nothing for an accepted completion.
  std::expected<std::optional<Page>, Failure> page(const Request& incoming, const Uuid& central,
                                                   double now);

  const Bytes& payload() const { return payload_; }
  const std::string& code() const { return code_; }
  double deadline() const { return deadline_; }
  std::int64_t failures() const { return failures_; }
  bool completed() const { return completed_; }
  bool locked() const { return locked_; }

 private:
  static constexpr std::int64_t kAllowedFailures = 5;

  Session(Bytes payload, std::string code, double deadline)
      : payload_(std::move(payload)), code_(std::move(code)), deadline_(deadline) {}

  // A completed or locked session holds nothing of the setup link, capacity included.
  void releasePayload();

  Bytes payload_;
  std::string code_;
  double deadline_;
  std::optional<Uuid> owner_;
  std::int64_t failures_ = 0;
  bool completed_ = false;
  bool locked_ = false;
};

// The receiver's reassembly. `data` is the payload rebuilt so far; the holder
// may read or replace it.
class Assembly {
 public:
  Assembly() = default;
  explicit Assembly(Bytes initial) : data(std::move(initial)) {}

  // True once the whole payload is here. Refuses (malformed, nothing changed)
  // a page that does not continue this assembly exactly.
  std::expected<bool, Failure> append(const Page& page);

  std::optional<std::int64_t> total() const { return total_; }

  Bytes data;

 private:
  std::optional<std::int64_t> total_;
};

}  // namespace vesk::bluetooth::BluetoothEnrollment

#endif  // VESK_BLUETOOTH_HELPER_ENROLLMENT_ENROLLMENT_H_
