/*
 * Runs Smc against an in-memory SMC driver behind FakeIoKit and checks the exact request bytes Smc
 * sends. It also checks the IoKit calls made on open and destruction, the key-information cache,
 * and the diagnostics text each failure leaves. The fixture keeps a table of keys and answers
 * key-info, read and write commands from it. A scripted Misbehaviour changes the return code,
 * result byte or reply length of the next call of one command and is then dropped. Results are
 * inspected through FakeIoKit's recorded call strings and request bytes.
 */
#include "privileged/smc/smc.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/fake_iokit.h"
#include "platform/linux_iokit.h"
#include "privileged/smc/value_codec.h"
#include "test-support/has_value.h"

namespace vesk::smc {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// The fake returns this attribute word in every key-info reply. Smc is expected to pass it back
// unchanged in later requests, so its bytes show up at offsets 36 and 39 there.
constexpr std::uint32_t kAttributes = 0xD4000080;

// An in-memory SMC driver behind the fake IoKit: a table of keys, plus
// scripted misbehaviour for the next call of a given command.
class SmcOverFakeDriver : public ::testing::Test {
 protected:
  // `size` is what key-info reports, and it can differ from the length of `value`;
  // given_key_of_size relies on that to fake sizes a key's type does not allow.
  struct Key {
    std::uint32_t size{};
    std::uint32_t type{};
    Bytes value;
  };
  // The defaults describe a normal call: a success code, a zero result byte and a full 80-byte
  // reply.
  struct Misbehaviour {
    IoReturn code = kIoReturnSuccess;
    std::uint8_t result = 0;
    std::size_t length = SmcParams::kSize;
  };

  // Every struct-method call the fake receives is routed to answer, so the key table serves the
  // Smc under test.
  SmcOverFakeDriver() {
    iokit_.driver = [this](std::uint32_t selector, std::span<const std::uint8_t> input) {
      return answer(selector, input);
    };
  }

  // The code of a key the test spells correctly.
  static std::uint32_t code_of(const std::string& key) {
    // A misspelt key records a test failure but still yields 0, so the test keeps running.
    std::optional<std::uint32_t> code = key_code(key);
    EXPECT_TRUE(code.has_value()) << "not a key: " << key;
    return code.value_or(0);
  }

  void given_key(const std::string& key, std::uint32_t type, Bytes value) {
    keys_[code_of(key)] = {static_cast<std::uint32_t>(value.size()), type, std::move(value)};
  }
  void given_key_of_size(const std::string& key, std::uint32_t type, std::uint32_t size) {
    // The stored bytes are capped at 32 zeros because a reply's data field holds no more. The
    // reported size may still be 0 or 33, which lets tests check that Smc refuses it.
    keys_[code_of(key)] = {size, type, Bytes(std::min<std::uint32_t>(size, 32), 0)};
  }
  void misbehave_on(std::uint8_t command, Misbehaviour misbehaviour) {
    // A new script replaces any earlier one for the same command; answer erases it once used, so
    // it affects exactly one call.
    misbehaviour_[command] = misbehaviour;
  }

  // On failure this returns null after reporting the error text, so later dereferences fail
  // visibly.
  std::unique_ptr<Smc> open_smc() {
    auto smc = Smc::open(iokit_);
    EXPECT_TRUE(smc.has_value()) << smc.error();
    return smc ? std::move(*smc) : nullptr;
  }

  // Counts driver round trips, whatever their command.
  int driver_calls() const { return iokit_.count("connect_call_struct_method"); }
  int calls_of(std::uint8_t command) const {
    int n = 0;
    // Each recorded request is classified by its command byte at offset 42.
    for (const Bytes& request : iokit_.requests) n += request[SmcParams::kCommandOffset] == command;
    return n;
  }
  const Bytes& last_request() const { return iokit_.requests.back(); }
  const Bytes& stored(const std::string& key) { return keys_.at(code_of(key)).value; }

  FakeIoKit iokit_;

 private:
  // Parses the request, looks up its key and builds a reply from the table. Key-info gets size,
  // type and kAttributes; a read gets the stored bytes; a write stores the request's first
  // data_size data bytes. A scripted result byte then overrides the reply's, and the reply is
  // resized to the scripted length.
  FakeIoKit::Reply answer(std::uint32_t selector, std::span<const std::uint8_t> input) {
    EXPECT_EQ(selector, kSmcSelector);
    EXPECT_EQ(input.size(), SmcParams::kSize);
    SmcParams request{input.first<SmcParams::kSize>()};
    SmcParams reply;
    Misbehaviour misbehaviour;
    // The script is taken out of the map before use, so it applies to this call only.
    if (auto it = misbehaviour_.find(request.command()); it != misbehaviour_.end()) {
      misbehaviour = it->second;
      misbehaviour_.erase(it);
    }
    auto key = keys_.find(request.key());
    if (key == keys_.end()) {
      // Any command for a missing key, key-info included, gets this result byte.
      reply.set_result(0x84);
    } else if (request.command() == kCommandKeyInfo) {
      reply.set_key_info({key->second.size, key->second.type, kAttributes});
    } else if (request.command() == kCommandReadKey) {
      reply.set_data(key->second.value);
    } else if (request.command() == kCommandWriteKey) {
      key->second.value.assign(request.data().begin(),
                               request.data().begin() + request.data_size());
    }
    if (misbehaviour.result != 0) reply.set_result(misbehaviour.result);
    Bytes bytes(reply.bytes().begin(), reply.bytes().end());
    // A length under 80 makes a short reply; a length over 80 pads with zeros, which tests that
    // Smc reads only the first 80 bytes.
    bytes.resize(misbehaviour.length);
    return {misbehaviour.code, bytes};
  }

  std::map<std::uint32_t, Key> keys_;
  std::map<std::uint8_t, Misbehaviour> misbehaviour_;
};

// The service handle is expected to be released right after opening, and the connection closed
// only when the Smc is destroyed. balanced checks that every acquired object was let go.
TEST_F(SmcOverFakeDriver, OpensTheServiceReleasesItAndClosesTheConnectionLast) {
  {
    auto smc = open_smc();
    EXPECT_THAT(
        iokit_.calls,
        ElementsAre("service_matching AppleSMC", "get_matching_service port=0 class=AppleSMC",
                    "service_open service=0x1234 type=0", "object_release 0x1234"));
    EXPECT_EQ(smc->failure(), std::nullopt);
  }
  EXPECT_EQ(iokit_.calls.back(), "service_close 0x5678");
  EXPECT_TRUE(iokit_.balanced());
}

// Each row breaks one step of open. The counts of service_open and object_release show where it
// stopped: a refused or zero connection still releases the opened service, and nothing is ever
// closed.
TEST(SmcOpen, EachFailureGivesItsTextAndHoldsNothing) {
  struct Row {
    std::string name{};
    bool matching_fails = false;
    IoObject service = 0x1234;
    IoReturn open_code = kIoReturnSuccess;
    IoObject connection = 0x5678;
    std::string text{};
    bool opened = false;
  };
  const std::vector<Row> rows = {
      {.name = "no service", .service = 0, .text = "stage=open key=AppleSMC"},
      {.name = "no matching dictionary", .matching_fails = true, .text = "stage=open key=AppleSMC"},
      {.name = "open refused",
       .open_code = static_cast<IoReturn>(0xE00002C1),
       .connection = 0,
       .text = "stage=open key=AppleSMC iokit=0xe00002c1",
       .opened = true},
      {.name = "zero connection",
       .connection = 0,
       .text = "stage=open key=AppleSMC iokit=0x00000000",
       .opened = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeIoKit iokit;
    iokit.matching_fails = row.matching_fails;
    iokit.service = row.service;
    iokit.open_code = row.open_code;
    iokit.connection = row.connection;
    auto smc = Smc::open(iokit);
    ASSERT_FALSE(smc.has_value());
    EXPECT_EQ(smc.error(), row.text);
    EXPECT_EQ(iokit.count("service_open"), row.opened ? 1 : 0);
    EXPECT_EQ(iokit.count("object_release"), row.opened ? 1 : 0);
    EXPECT_EQ(iokit.count("service_close"), 0);
    EXPECT_TRUE(iokit.balanced());
  }
}

// LinuxIoKit finds no AppleSMC service, so open fails with the same text as a missing service.
TEST(SmcOpen, LinuxHasNoAppleSmcService) {
  LinuxIoKit iokit;
  auto smc = Smc::open(iokit);
  ASSERT_FALSE(smc.has_value());
  EXPECT_EQ(smc.error(), "stage=open key=AppleSMC");
}

// Checks both requests byte for byte. Key-info carries only the key and command 9. The read
// repeats the key with the size, type and attributes from the key-info reply, plus command 5.
TEST_F(SmcOverFakeDriver, ReadSendsKeyInfoThenReadRecordsByteForByte) {
  given_key("FNum", kTypeUi8, {0x02});
  auto smc = open_smc();
  EXPECT_EQ(smc->number("FNum"), 2.0);

  ASSERT_EQ(iokit_.requests.size(), 2u);
  Bytes key_info(80, 0);
  key_info[0] = 0x6D, key_info[1] = 0x75, key_info[2] = 0x4E, key_info[3] = 0x46;
  key_info[42] = 9;
  EXPECT_EQ(iokit_.requests[0], key_info);

  Bytes read = key_info;
  read[28] = 1;                                                        // size
  read[32] = 0x20, read[33] = 0x38, read[34] = 0x69, read[35] = 0x75;  // "ui8 "
  read[36] = 0x80, read[39] = 0xD4;                                    // attributes as received
  read[42] = 5;
  EXPECT_EQ(iokit_.requests[1], read);
  // calls[4] is the first driver call, after the four calls open makes.
  EXPECT_THAT(iokit_.calls[4],
              "connect_call_struct_method connection=0x5678 selector=2 in=80 out=80");
}

// 16383.75 is the largest fpe2 value, so both data bytes are 0xFF, and the rest of the data field
// must stay zero. The key and type appear reversed because the record stores them little-endian.
TEST_F(SmcOverFakeDriver, WriteSendsEncodedBytesFollowedByZeros) {
  given_key("F1Tg", kTypeFpe2, {0x00, 0x00});
  given_key("F0Md", kTypeUi8, {0x00});
  auto smc = open_smc();

  ASSERT_TRUE(smc->write("F1Tg", 16383.75));
  Bytes expected(80, 0);
  expected[0] = 'g', expected[1] = 'T', expected[2] = '1', expected[3] = 'F';
  expected[28] = 2;
  expected[32] = '2', expected[33] = 'e', expected[34] = 'p', expected[35] = 'f';
  expected[36] = 0x80, expected[39] = 0xD4;
  expected[42] = 6;
  expected[48] = 0xFF, expected[49] = 0xFF;
  EXPECT_EQ(last_request(), expected);
  EXPECT_THAT(stored("F1Tg"), ElementsAre(0xFF, 0xFF));

  ASSERT_TRUE(smc->write("F0Md", 1.0));
  EXPECT_EQ(last_request()[48], 0x01);
  EXPECT_EQ(last_request()[28], 1);
  EXPECT_EQ(smc->failure(), std::nullopt);
}

// Two reads of F0Ac cost one key-info. The failed key-info for F1Ac is not cached, so the later
// read asks again, for three in all. 0x07D0 is 2000 quarters, which is 500.
TEST_F(SmcOverFakeDriver, AsksForKeyInformationOnceAndForgetsFailedLookups) {
  given_key("F0Ac", kTypeFpe2, {0x07, 0xD0});
  auto smc = open_smc();
  EXPECT_EQ(smc->number("F0Ac"), 500.0);
  EXPECT_EQ(smc->number("F0Ac"), 500.0);
  EXPECT_EQ(calls_of(kCommandKeyInfo), 1);
  EXPECT_EQ(calls_of(kCommandReadKey), 2);

  misbehave_on(kCommandKeyInfo, {.result = 0x85});
  EXPECT_EQ(smc->key_info("F1Ac"), std::nullopt);
  given_key("F1Ac", kTypeFpe2, {0x00, 0x04});
  // The bytes 00 04 are 4 quarters as fpe2, which is 1.0.
  EXPECT_EQ(smc->number("F1Ac"), 1.0);
  EXPECT_EQ(calls_of(kCommandKeyInfo), 3);
}

// Keys K00a to K64a are set up. The first 64 fill the cache. The 65th is still answered, but it is
// looked up again on every call, while cached keys cost nothing.
TEST_F(SmcOverFakeDriver, CachesSixtyFourKeysAndAsksForTheSixtyFifthEveryTime) {
  std::vector<std::string> keys;
  keys.reserve(65);
  for (int i = 0; i < 65; ++i) keys.push_back(fmt::format("K{:02d}a", i));
  for (const std::string& key : keys) given_key(key, kTypeUi8, {0x01});
  auto smc = open_smc();

  for (int i = 0; i < 64; ++i) ASSERT_TRUE(smc->key_info(keys[i]));
  EXPECT_EQ(smc->cached_keys(), 64u);
  EXPECT_EQ(calls_of(kCommandKeyInfo), 64);

  auto first = smc->key_info(keys[64]);
  ASSERT_HAS_VALUE(first);
  EXPECT_EQ(first->first, code_of(keys[64]));
  EXPECT_EQ(first->second, (KeyInfo{1, kTypeUi8, kAttributes}));
  // The repeated lookup returns the same pair but costs another call: 64 + 2 = 66.
  EXPECT_EQ(smc->key_info(keys[64]), first);
  EXPECT_EQ(calls_of(kCommandKeyInfo), 66);
  EXPECT_EQ(smc->cached_keys(), 64u);

  EXPECT_TRUE(smc->key_info(keys[0]));
  EXPECT_EQ(calls_of(kCommandKeyInfo), 66);
}

// Each key has the wrong length or a byte of 0x80 or more, so key_code fails before any driver
// call, and no diagnostics text is left.
TEST_F(SmcOverFakeDriver, RefusesMalformedKeysWithoutTrafficOrText) {
  auto smc = open_smc();
  for (const std::string& key :
       {std::string("F0A"), std::string("F0Acc"), std::string("F0A\x80", 4),
        std::string("\xc3\xa9"
                    "Ac",
                    4)}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(smc->key_info(key), std::nullopt);
    EXPECT_EQ(smc->number(key), std::nullopt);
    EXPECT_EQ(smc->failure(), std::nullopt);
  }
  EXPECT_EQ(driver_calls(), 0);
}

// Sizes 0 and 33 fall outside 1 to 32 and are refused with the size in the text; 32 is the largest
// size kept. Each row opens a fresh Smc so the cache starts empty.
TEST_F(SmcOverFakeDriver, KeyInfoSizeOutsideOneToThirtyTwoIsRefusedAndNotCached) {
  struct Row {
    std::uint32_t size;
    std::optional<std::string> text;
  };
  for (const Row& row : std::vector<Row>{{0, "stage=key-info-size key=F0Ac bytes=0"},
                                         {33, "stage=key-info-size key=F0Ac bytes=33"},
                                         {32, std::nullopt}}) {
    SCOPED_TRACE(row.size);
    given_key_of_size("F0Ac", kTypeFpe2, row.size);
    auto smc = open_smc();
    auto info = smc->key_info("F0Ac");
    EXPECT_EQ(info.has_value(), !row.text);
    EXPECT_EQ(smc->failure(), row.text);
    EXPECT_EQ(smc->cached_keys(), row.text ? 0u : 1u);
  }
}

// Each row scripts one misbehaviour. The text must name the stage, the key, the IoKit code in
// eight hex digits and the result byte. A 76-byte reply fails even with success codes. A 90-byte
// reply succeeds, and an empty expected text means success.
TEST_F(SmcOverFakeDriver, DriverFailuresCarryStageKeyCodeAndResult) {
  given_key("FNum", kTypeUi8, {0x02});
  given_key("F0Tg", kTypeFpe2, {0x00, 0x00});
  struct Row {
    std::string name;
    std::uint8_t command;
    Misbehaviour misbehaviour;
    bool write;
    std::string key;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"read result byte",
       kCommandReadKey,
       {.result = 0x84},
       false,
       "FNum",
       "stage=read key=FNum iokit=0x00000000 smcResult=0x84"},
      {"short reply",
       kCommandReadKey,
       {.length = 76},
       false,
       "FNum",
       "stage=read key=FNum iokit=0x00000000 smcResult=0x00"},
      {"long reply is cut to the buffer", kCommandReadKey, {.length = 90}, false, "FNum", ""},
      {"return code without reply",
       kCommandKeyInfo,
       {.code = static_cast<IoReturn>(0xE00002BC), .length = 0},
       false,
       "F0Tg",
       "stage=key-info key=F0Tg iokit=0xe00002bc smcResult=0x00"},
      {"return code and result",
       kCommandReadKey,
       {.code = static_cast<IoReturn>(0xE00002C1), .result = 0x86},
       false,
       "FNum",
       "stage=read key=FNum iokit=0xe00002c1 smcResult=0x86"},
      {"write refused by the driver",
       kCommandWriteKey,
       {.result = 0x82},
       true,
       "F0Tg",
       "stage=write key=F0Tg iokit=0x00000000 smcResult=0x82"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto smc = open_smc();
    misbehave_on(row.command, row.misbehaviour);
    // Writes send 1000 to F0Tg, which fpe2 can encode, so any failure comes from the scripted
    // driver behaviour.
    bool ok = row.write ? smc->write(row.key, 1000) : smc->number(row.key).has_value();
    EXPECT_EQ(ok, row.text.empty());
    EXPECT_EQ(smc->failure().value_or(""), row.text);
  }
}

// Every key here fails is_writable_key, F0Ac included even though the table has it, so each write
// is refused with no driver call at all.
TEST_F(SmcOverFakeDriver, RefusesWritesToAnyOtherKeyBeforeAnyTraffic) {
  given_key("F0Ac", kTypeFpe2, {0x00, 0x00});
  auto smc = open_smc();
  for (std::string key : {"F0Ac", "F4Tg", "FNum", "F0Mx"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(smc->write(key, 2000));
    EXPECT_EQ(smc->failure(), fmt::format("stage=write key={} refused", key));
  }
  EXPECT_EQ(driver_calls(), 0);
}

// Each value is refused by encoding for its key's type or reported size, after key-info but before
// any write. The cache means five keys cost five key-info calls across ten rows. F2Tg reports 4
// bytes for a 2-byte type; ui16 and sp78 cannot be encoded.
TEST_F(SmcOverFakeDriver, UnencodableWritesFailAfterKeyInfoOnly) {
  given_key("F0Md", kTypeUi8, {0x00});
  given_key("F1Tg", kTypeFpe2, {0x00, 0x00});
  given_key_of_size("F2Tg", kTypeFpe2, 4);
  given_key("F3Tg", kTypeUi16, {0x00, 0x00});
  given_key("F3Md", kTypeSp78, {0x00, 0x00});
  struct Row {
    std::string key;
    double value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Row> rows = {{"F1Tg", 16383.76}, {"F0Md", 1.5}, {"F0Md", 256}, {"F0Md", -1},
                                 {"F1Tg", nan},      {"F1Tg", inf}, {"F1Tg", -1},  {"F2Tg", 2000},
                                 {"F3Tg", 2000},     {"F3Md", 1}};
  auto smc = open_smc();
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.key << " = " << row.value);
    EXPECT_FALSE(smc->write(row.key, row.value));
    EXPECT_EQ(smc->failure(), "stage=encode key=" + row.key);
  }
  EXPECT_EQ(calls_of(kCommandWriteKey), 0);
  EXPECT_EQ(calls_of(kCommandKeyInfo), 5);

  // Negative zero encodes to 00 00 and is really written.
  EXPECT_TRUE(smc->write("F1Tg", -0.0));
  EXPECT_THAT(stored("F1Tg"), ElementsAre(0x00, 0x00));
}

// Each decode failure names the size key-info reported: a NaN float, a ui16 key reporting one
// byte, and a type the codec does not know.
TEST_F(SmcOverFakeDriver, UndecodableReadsNameTheKeySize) {
  given_key("F0Ac", kTypeFlt, {0x00, 0x00, 0xC0, 0x7F});
  given_key_of_size("F1Ac", kTypeUi16, 1);
  given_key("F2Ac", 0x63683820 /* "ch8 " */, {0x41, 0x42, 0x43});
  auto smc = open_smc();
  EXPECT_EQ(smc->number("F0Ac"), std::nullopt);
  EXPECT_EQ(smc->failure(), "stage=decode key=F0Ac bytes=4");
  EXPECT_EQ(smc->number("F1Ac"), std::nullopt);
  EXPECT_EQ(smc->failure(), "stage=decode key=F1Ac bytes=1");
  EXPECT_EQ(smc->number("F2Ac"), std::nullopt);
  EXPECT_EQ(smc->failure(), "stage=decode key=F2Ac bytes=3");
}

// The refused write leaves text, and the following successful read clears it.
TEST_F(SmcOverFakeDriver, EachOperationStartsWithoutTheLastFailure) {
  given_key("F0Ac", kTypeFpe2, {0x07, 0xD0});
  auto smc = open_smc();
  EXPECT_FALSE(smc->write("F0Ac", 1));
  ASSERT_TRUE(smc->failure());
  EXPECT_EQ(smc->failure(), smc->failure());  // reading the text keeps it
  EXPECT_EQ(smc->number("F0Ac"), 500.0);
  EXPECT_EQ(smc->failure(), std::nullopt);
}

// sp78 FF 80 is -128 as a signed 16-bit value, and -128 / 256 is -0.5. The flt bytes are
// little-endian for 1500. ui32 keeps its full unsigned range.
TEST_F(SmcOverFakeDriver, ReadsEveryTypeThroughTheDriver) {
  given_key("TC0P", kTypeSp78, {0xFF, 0x80});
  given_key("F0Ac", kTypeFpe2, {0x07, 0xD0});
  given_key("F1Ac", kTypeFlt, {0x00, 0x80, 0xBB, 0x44});
  given_key("BIG ", kTypeUi32, {0xFF, 0xFF, 0xFF, 0xFF});
  auto smc = open_smc();
  EXPECT_EQ(smc->number("TC0P"), -0.5);
  EXPECT_EQ(smc->number("F0Ac"), 500.0);
  EXPECT_EQ(smc->number("F1Ac"), 1500.0);
  EXPECT_EQ(smc->number("BIG "), 4294967295.0);
}

}  // namespace
}  // namespace vesk::smc
