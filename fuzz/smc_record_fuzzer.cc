// The 80-byte parameter record as Smc writes and reads it, against a driver
// whose every answer (return code, reply length and reply bytes) comes from
// the input.
//
// Input: a sequence of operations (read or write a key chosen from the fan
// keys or made up, with a value for writes); each structure call then takes
// its answer from the input (or repeats the last reply's bytes).
//
// Invariants on every request record: 80 bytes on selector 2; the key code
// of the key asked for at offset 0; every reserved byte and the result byte
// zero; command 9 with no size, type, attributes or data; commands 5 and 6
// with the key's size, type and attribute word as the driver last reported
// them; a write only of one of the eight writable keys, carrying exactly the
// encoded value and zeros after it. On the answers: a number comes only from
// a well-formed reply and is the decoded value of its data; every failure
// text is one line beginning "stage="; key information is asked for once per
// key while the cache has room; a failed call's text is exactly the stage,
// key, return code and result byte. Key codes, the writable keys and what
// values mean are this target's own reading of the formats (smc_rules.h).
// The record's own accessors read the fields at their offsets in
// little-endian order.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "privileged/smc/smc.h"
#include "privileged/smc/smc_params.h"
#include "smc_rules.h"

namespace {

using namespace vesk::smc;
namespace rules = vesk::fuzz::smc;

// The record's documented layout, stated here rather than taken from the code.
constexpr std::size_t kRecordBytes = 80;
constexpr std::size_t kResultByte = 40;
constexpr std::uint32_t kSelector = 2;
constexpr std::uint8_t kKeyInfo = 9;
constexpr std::uint8_t kRead = 5;
constexpr std::uint8_t kWrite = 6;
constexpr std::size_t kCacheEntries = 64;

std::uint32_t LittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | bytes[offset + 1] << 8 |
         bytes[offset + 2] << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

bool AllZero(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  return std::all_of(bytes.begin() + from, bytes.begin() + to, [](auto b) { return b == 0; });
}

// A driver that answers from the input and checks every record it is sent.
class ScriptedDriver final : public IoKit {
 public:
  explicit ScriptedDriver(vesk::fuzz::FuzzInput& input) : input_(input) {}

  std::optional<Matching> service_matching(std::string_view name) override {
    return Matching{std::string(name)};
  }
  IoObject get_matching_service(IoObject, Matching) override { return 0x10; }
  OpenedConnection service_open(IoObject, std::uint32_t) override { return {0, 0x20}; }
  IoReturn object_release(IoObject) override { return 0; }
  IoReturn service_close(IoObject) override { return 0; }

  IoReturn connect_call_struct_method(IoObject connection, std::uint32_t selector,
                                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                      std::size_t& out_size) override {
    FUZZ_CHECK(connection == 0x20 && selector == kSelector);
    FUZZ_CHECK(in.size() == kRecordBytes && out.size() == kRecordBytes && out_size == kRecordBytes);
    requests.emplace_back(in.begin(), in.end());

    const std::uint8_t shape = input_.byte();
    IoReturn code = 0;
    if (shape & 0x01) code = static_cast<IoReturn>(input_.u32());
    std::size_t length = kRecordBytes;
    if (shape & 0x02) length = input_.byte() % (kRecordBytes + 1);
    std::array<std::uint8_t, kRecordBytes> reply{};
    if ((shape & 0x08) && !replies.empty()) {
      // The last reply's bytes again: a cheap way to many keys of one kind,
      // past the cache's 64 entries within a short input.
      reply = replies.back().bytes;
    } else {
      const std::vector<std::uint8_t> bytes = input_.bytes(kRecordBytes);
      std::copy(bytes.begin(), bytes.end(), reply.begin());
    }
    if (!(shape & 0x04)) reply[kResultByte] = 0;
    std::copy_n(reply.begin(), length, out.begin());
    out_size = length;
    replies.push_back({code, length, reply});
    return code;
  }

  struct Reply {
    IoReturn code;
    std::size_t length;
    std::array<std::uint8_t, kRecordBytes> bytes;
    bool ok() const { return code == 0 && length == kRecordBytes && bytes[40] == 0; }
    // The diagnostics text of this reply as a failed call: the result byte is
    // what reached the zeroed reply buffer.
    std::string failure(const char* stage, const std::string& key) const {
      char text[64];
      std::snprintf(text, sizeof text, " iokit=0x%08x smcResult=0x%02x",
                    static_cast<std::uint32_t>(code),
                    length > kResultByte ? bytes[kResultByte] : 0);
      return std::string("stage=") + stage + " key=" + key + text;
    }
  };
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<Reply> replies;

 private:
  vesk::fuzz::FuzzInput& input_;
};

void CheckRecordAccessors(std::span<const std::uint8_t, kRecordBytes> bytes) {
  const SmcParams record(bytes);
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), record.bytes().begin()));
  FUZZ_CHECK(record.key() == LittleEndian(bytes, 0));
  FUZZ_CHECK(record.data_size() == LittleEndian(bytes, 28));
  FUZZ_CHECK(record.data_type() == LittleEndian(bytes, 32));
  FUZZ_CHECK(record.attributes() == LittleEndian(bytes, 36));
  FUZZ_CHECK(record.result() == bytes[40] && record.command() == bytes[42]);
  FUZZ_CHECK(std::equal(record.data().begin(), record.data().end(), bytes.begin() + 48));
}

// The request header every command shares.
void CheckHeader(const std::vector<std::uint8_t>& request, std::uint32_t code,
                 std::uint8_t command) {
  FUZZ_CHECK(LittleEndian(request, 0) == code, "the key code is not at offset 0");
  FUZZ_CHECK(AllZero(request, 4, 28), "reserved bytes 4..27 are not zero");
  FUZZ_CHECK(request[40] == 0 && request[41] == 0 && request[43] == 0 && AllZero(request, 44, 48),
             "the result or a reserved byte is not zero");
  FUZZ_CHECK(request[42] == command,
             "command " + std::to_string(request[42]) + ", expected " + std::to_string(command));
}

const char* const kKeys[] = {"FNum", "F0Ac", "F0Mn", "F0Mx", "F0Tg", "F0Md",
                             "F1Tg", "F3Md", "F4Tg", "F0md", "F0Tg "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::FuzzInput input(data, size);
  if (input.remaining() >= kRecordBytes) {
    const std::vector<std::uint8_t> record = input.bytes(kRecordBytes);
    CheckRecordAccessors(std::span<const std::uint8_t, kRecordBytes>(record.data(), record.size()));
  }

  ScriptedDriver driver(input);
  auto opened = Smc::open(driver);
  FUZZ_CHECK(opened.has_value());
  Smc& smc = **opened;
  // What the driver last reported for each key that Smc has taken into use.
  std::map<std::uint32_t, KeyInfo> known;
  // Keys taken into use while the cache had room: asked for never again.
  std::set<std::uint32_t> cached;

  int fresh = 0;
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    std::string key = kKeys[op % std::size(kKeys)];
    if (op & 0x80) {
      // A made-up key: any length, and bytes past 7-bit ASCII, but no control
      // characters, which no SMC key has and which would break the line; or
      // a key not used before in the run ("Z000", "Z001", ...), the short way
      // to more keys than the cache holds.
      const std::size_t length = input.byte() % 7;
      if (length == 6) {
        key = "Z" + std::to_string(1000 + fresh++).substr(1);
      } else {
        key = input.text(length);
        for (char& c : key) {
          if (static_cast<unsigned char>(c) < 0x20) c = static_cast<char>(c + 0x40);
        }
      }
    }
    const bool writing = (op & 0x40) != 0;
    const double value = writing ? ((op & 0x20) ? input.any_double() : input.byte() * 25.0) : 0;
    const std::size_t first = driver.requests.size();
    const std::size_t cached_before = smc.cached_keys();

    std::optional<double> number;
    bool accepted = false;
    if (writing) {
      accepted = smc.write(key, value);
    } else {
      number = smc.number(key);
    }
    const auto failure = smc.failure();
    if (failure) {
      FUZZ_CHECK(failure->starts_with("stage=") && failure->find('\n') == std::string::npos,
                 *failure);
    }
    FUZZ_CHECK(smc.cached_keys() <= kCacheEntries);

    const auto code = rules::KeyCode(key);
    const std::size_t sent = driver.requests.size() - first;
    if (!code || (writing && !rules::Writable(key))) {
      FUZZ_CHECK(sent == 0, "a refused key reached the driver: " + key);
      FUZZ_CHECK(!number && !accepted);
      continue;
    }

    std::size_t at = first;
    if (at < driver.requests.size() && driver.requests[at][42] == kKeyInfo) {
      const auto& request = driver.requests[at];
      CheckHeader(request, *code, kKeyInfo);
      FUZZ_CHECK(AllZero(request, 28, 40) && AllZero(request, 48, 80),
                 "a key-info request carries a size, type, attributes or data");
      const auto& reply = driver.replies[at];
      ++at;
      if (!reply.ok()) {
        FUZZ_CHECK(at == driver.requests.size() && !number && !accepted);
        FUZZ_CHECK(failure == reply.failure("key-info", key), failure.value_or(""));
        continue;
      }
      const KeyInfo info{LittleEndian(reply.bytes, 28), LittleEndian(reply.bytes, 32),
                         LittleEndian(reply.bytes, 36)};
      if (info.size == 0 || info.size > 32) {
        FUZZ_CHECK(at == driver.requests.size() && !number && !accepted);
        FUZZ_CHECK(
            failure == "stage=key-info-size key=" + key + " bytes=" + std::to_string(info.size),
            failure.value_or(""));
        continue;
      }
      FUZZ_CHECK(!cached.contains(*code),
                 "key information of a cached key was asked for again: " + key);
      known[*code] = info;
      if (cached_before < kCacheEntries) cached.insert(*code);
    } else {
      FUZZ_CHECK(cached.contains(*code), "a read or write without key information: " + key);
    }
    const KeyInfo info = known[*code];

    if (writing) {
      const auto encoded = rules::Encoded(info.data_type, value);
      if (!encoded || encoded->size() != info.size) {
        FUZZ_CHECK(at == driver.requests.size() && !accepted, "an unencodable value was written");
        FUZZ_CHECK(failure == "stage=encode key=" + key, failure.value_or(""));
        continue;
      }
      FUZZ_CHECK(at + 1 == driver.requests.size(), "not exactly one write record");
      const auto& request = driver.requests[at];
      CheckHeader(request, *code, kWrite);
      FUZZ_CHECK(LittleEndian(request, 28) == info.size &&
                     LittleEndian(request, 32) == info.data_type &&
                     LittleEndian(request, 36) == info.attributes,
                 "the write record does not carry the key's information");
      FUZZ_CHECK(std::equal(encoded->begin(), encoded->end(), request.begin() + 48) &&
                     AllZero(request, 48 + encoded->size(), 80),
                 "the write record's data is not the encoded value followed by zeros");
      FUZZ_CHECK(accepted == driver.replies[at].ok());
      if (!accepted) {
        FUZZ_CHECK(failure == driver.replies[at].failure("write", key), failure.value_or(""));
      }
      continue;
    }

    FUZZ_CHECK(at + 1 == driver.requests.size(), "not exactly one read record");
    const auto& request = driver.requests[at];
    CheckHeader(request, *code, kRead);
    FUZZ_CHECK(LittleEndian(request, 28) == info.size &&
                   LittleEndian(request, 32) == info.data_type &&
                   LittleEndian(request, 36) == info.attributes && AllZero(request, 48, 80),
               "the read record does not carry the key's information, or carries data");
    const auto& reply = driver.replies[at];
    if (!reply.ok()) {
      FUZZ_CHECK(!number, "a number from a failed call");
      FUZZ_CHECK(failure == reply.failure("read", key), failure.value_or(""));
      continue;
    }
    const auto expected = rules::Decoded(
        info.data_type, std::span<const std::uint8_t>(reply.bytes).subspan(48, info.size));
    FUZZ_CHECK(number == expected, "the number is not the decoded reply");
    if (!number) {
      FUZZ_CHECK(failure == "stage=decode key=" + key + " bytes=" + std::to_string(info.size),
                 failure.value_or(""));
    } else {
      FUZZ_CHECK(std::isfinite(*number) && !failure);
    }
  }
  return 0;
}
