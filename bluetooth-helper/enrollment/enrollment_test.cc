/*
 * Tests the enrollment protocol as plain values. It covers the constants, the limits of
 * Session::create, the order in which page() applies its rules, paging and completion, strict JSON
 * and Base64 decoding, and reassembly with Assembly. A randomized run checks the session's
 * promises against a small model. Sessions are opened at kStart with kCode over a patterned
 * payload. ask() wraps page() with a default time one second after creation, so most tests vary
 * only the central, code, offset and completion flag.
 */
#include "enrollment/enrollment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "enrollment/base64.h"
#include "test-support/has_value.h"

namespace vesk::bluetooth::BluetoothEnrollment {
namespace {

// A non-zero start shows that the deadline is start plus lifetime: 500 + 120 = 620.
constexpr double kStart = 500.0;
constexpr const char* kCode = "042917";

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Byte i is i * 7 + 3 truncated to eight bits. Because 7 is odd, any 256 consecutive bytes are all
// different, so a slice cut at the wrong offset does not match.
Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Centrals differ only in their last byte, so central(1) and central(2) are distinct while sharing
// every other byte.
Uuid central(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  bytes[0] = 0xC0;
  return Uuid(bytes);
}

const Uuid kPhone = central(1);
const Uuid kStranger = central(2);

// A session over a payload of `size` bytes, created at kStart with kCode.
Session openSession(std::size_t size = 400) {
  auto session = Session::create(patterned(size), kCode, kStart);
  EXPECT_TRUE(session.has_value());
  // EXPECT rather than ASSERT because this helper returns a value.
  return std::move(*session);
}

// Requests default to one second after creation, well inside the 120-second lifetime, so only
// tests about time pass `at`.
std::expected<std::optional<Page>, Failure> ask(Session& session, const Uuid& who, std::string code,
                                                std::int64_t offset, bool complete = false,
                                                double at = kStart + 1) {
  return session.page(Request(std::move(code), offset, complete), who, at);
}

TEST(EnrollmentConstants, AreTheWireValues) {
  EXPECT_EQ(service, "9DA3E540-DF89-4EF5-B9E1-91A973B47F10");
  EXPECT_EQ(info, "9DA3E541-DF89-4EF5-B9E1-91A973B47F10");
  EXPECT_EQ(request, "9DA3E542-DF89-4EF5-B9E1-91A973B47F10");
  EXPECT_EQ(response, "9DA3E543-DF89-4EF5-B9E1-91A973B47F10");
  // uuidOf parses the constant, and toString gives back the same upper-case text.
  EXPECT_EQ(uuidOf(service).toString(), service);
  EXPECT_EQ(lifetime, 120.0);
  EXPECT_EQ(pageSize, 192);
  EXPECT_EQ(maximumSize, 16384);
}

TEST(SessionCreation, AcceptsOnlyPayloadsAndCodesWithinTheLimits) {
  struct Row {
    const char* name;
    std::size_t size;
    std::string code;
    bool accepted;
  };
  // Limits at both edges: 1 and 16384 bytes are accepted, 0 and 16385 refused. The code must be
  // exactly six ASCII digit bytes; the two non-ASCII rows fail on length, since each of their
  // characters takes several bytes.
  const Row rows[] = {
      {"one byte", 1, "123456", true},
      {"largest payload", 16384, "123456", true},
      {"leading zeros", 10, "000000", true},
      {"empty payload", 0, "123456", false},
      {"payload one byte too long", 16385, "123456", false},
      {"five digits", 10, "12345", false},
      {"seven digits", 10, "1234567", false},
      {"letter", 10, "12a456", false},
      {"space", 10, "12 456", false},
      {"empty code", 10, "", false},
      {"arabic-indic digits", 10, "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", false},
      {"fullwidth digits (six characters, 18 bytes)", 10,
       "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = Session::create(patterned(row.size), row.code, kStart);
    if (row.accepted) {
      ASSERT_TRUE(session.has_value());
      // Deadline = 500 + 120 = 620.
      EXPECT_EQ(session->deadline(), kStart + 120);
      EXPECT_EQ(session->failures(), 0);
      EXPECT_FALSE(session->completed());
      EXPECT_FALSE(session->locked());
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(), Failure::malformed);
    }
  }
}

TEST(SessionRules, FirstApplicableRuleDecides) {
  struct Row {
    const char* name;
    std::function<void(Session&)> before;
    Uuid who;
    std::string code;
    std::int64_t offset;
    bool complete;
    double at;
    Failure expected;
    std::int64_t failuresAfter;
  };
  // Serving the page at offset 0 binds the session to kPhone.
  auto bindToPhone = [](Session& s) { ASSERT_TRUE(ask(s, kPhone, kCode, 0).has_value()); };
  // Five wrong codes from a stranger on an unbound session lock it. The stranger is not foreign
  // yet, so every miss is counted.
  auto lock = [](Session& s) {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(ask(s, kStranger, "999999", 0).has_value());
    ASSERT_TRUE(s.locked());
  };
  auto nothing = [](Session&) {};
  // Each row builds a state in which two rules could apply and checks that the earlier rule wins.
  // It also checks whether the wrong-code count moved.
  const Row rows[] = {
      {"at the deadline: expired", nothing, kPhone, kCode, 0, false, kStart + 120, Failure::expired,
       0},
      {"expired before locked", lock, kPhone, kCode, 0, false, kStart + 120, Failure::expired, 5},
      {"locked before foreign central",
       [&](Session& s) {
         bindToPhone(s);
         // The owner itself makes the five misses. A stranger is then answered locked, showing
         // that lockout is checked before ownership.
         for (int i = 0; i < 5; ++i) EXPECT_FALSE(ask(s, kPhone, "999999", 0).has_value());
       },
       kStranger, kCode, 0, false, kStart + 1, Failure::locked, 5},
      {"locked even with the right code", lock, kPhone, kCode, 0, false, kStart + 1,
       Failure::locked, 5},
      {"foreign central with right code: denied, not counted", bindToPhone, kStranger, kCode, 0,
       false, kStart + 1, Failure::denied, 0},
      {"foreign central with wrong code: denied, not counted", bindToPhone, kStranger, "111111", 0,
       false, kStart + 1, Failure::denied, 0},
      {"wrong code before bad offset: counted", nothing, kPhone, "111111", 7, false, kStart + 1,
       Failure::denied, 1},
      {"negative offset", nothing, kPhone, kCode, -192, false, kStart + 1, Failure::malformed, 0},
      {"offset past the payload", nothing, kPhone, kCode, 576, false, kStart + 1,
       Failure::malformed, 0},
      {"offset off the page grid", nothing, kPhone, kCode, 100, false, kStart + 1,
       Failure::malformed, 0},
      {"page at the payload length", nothing, kPhone, kCode, 400, false, kStart + 1,
       Failure::malformed, 0},
      {"completion before any page", nothing, kPhone, kCode, 400, true, kStart + 1,
       Failure::malformed, 0},
      {"completion at the wrong offset", bindToPhone, kPhone, kCode, 384, true, kStart + 1,
       Failure::malformed, 0},
      {"completion past the payload", bindToPhone, kPhone, kCode, 401, true, kStart + 1,
       Failure::malformed, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session session = openSession(400);
    row.before(session);
    // Calls page() directly because these rows also vary the time.
    auto answer = session.page(Request(row.code, row.offset, row.complete), row.who, row.at);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), row.expected);
    // Only a wrong code from a non-foreign central, on a live and unlocked session, changes the
    // count.
    EXPECT_EQ(session.failures(), row.failuresAfter);
  }
}

TEST(SessionRules, AMomentBeforeTheDeadlineIsAnswered) {
  Session session = openSession();
  // 119.999 seconds after creation is still before the 620 deadline, so the request is served.
  EXPECT_TRUE(ask(session, kPhone, kCode, 0, false, kStart + 119.999).has_value());
}

TEST(SessionRules, FifthWrongCodeLocksAndEmptiesThePayload) {
  Session session = openSession();
  // Misses one to four are each denied, and the count follows the loop index.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto answer = ask(session, kPhone, "000001", 0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Failure::denied);
    EXPECT_EQ(session.failures(), i);
  }
  // A correct code in between is answered and does not reset the count.
  ASSERT_TRUE(ask(session, kPhone, kCode, 0).has_value());
  // The correct code was served and left the count at 4.
  EXPECT_EQ(session.failures(), 4);
  auto fifth = ask(session, kPhone, "000001", 0);
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error(), Failure::locked);
  EXPECT_TRUE(session.locked());
  // The lockout released the payload.
  EXPECT_TRUE(session.payload().empty());
  auto after = ask(session, kPhone, kCode, 0);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), Failure::locked);
  // Requests to a locked session are refused before the code is checked, so the count stays at 5.
  EXPECT_EQ(session.failures(), 5);
}

TEST(SessionRules, WrongCodesFromSeveralCentralsAddUpBeforeBinding) {
  Session session = openSession();
  // Four centrals, 10 to 13, miss once each. A fifth central's miss is then the fifth on the
  // shared count, and it locks the session.
  for (std::uint8_t who = 10; who < 14; ++who) {
    EXPECT_EQ(ask(session, central(who), "123123", 0).error(), Failure::denied);
  }
  EXPECT_EQ(ask(session, central(20), "123123", 0).error(), Failure::locked);
  EXPECT_TRUE(session.locked());
}

TEST(SessionRules, FirstPageBindsTheSessionToItsCentral) {
  Session session = openSession();
  ASSERT_TRUE(ask(session, kPhone, kCode, 0).has_value());
  // A stranger is refused both a page and a completion, even with the right code.
  EXPECT_EQ(ask(session, kStranger, kCode, 192).error(), Failure::denied);
  EXPECT_EQ(ask(session, kStranger, kCode, 400, true).error(), Failure::denied);
  // The owner goes on as before.
  EXPECT_TRUE(ask(session, kPhone, kCode, 192).has_value());
  // Denials of a foreign central never count as wrong codes.
  EXPECT_EQ(session.failures(), 0);
}

TEST(SessionPaging, ServesFourHundredBytesInThreePages) {
  Session session = openSession(400);
  const Bytes payload = patterned(400);
  struct Row {
    std::int64_t offset;
    std::size_t size;
  };
  // 400 bytes split at 192: the pages at 0 and 192 are full, and the page at 384 holds the last 16
  // bytes.
  for (Row row : {Row{0, 192}, Row{192, 192}, Row{384, 16}}) {
    SCOPED_TRACE(row.offset);
    auto answer = ask(session, kPhone, kCode, row.offset);
    ASSERT_TRUE(answer.has_value());
    const std::optional<Page>& served = *answer;
    ASSERT_HAS_VALUE(served);
    const Page& page = *served;
    EXPECT_EQ(page.offset, row.offset);
    EXPECT_EQ(page.total, 400);
    EXPECT_EQ(page.data, Bytes(payload.begin() + row.offset,
                               payload.begin() + row.offset + static_cast<std::int64_t>(row.size)));
  }
  // Pages may be fetched again, in any order, until completion.
  EXPECT_TRUE(ask(session, kPhone, kCode, 0).has_value());
}

TEST(SessionCompletion, OwnerCompletesAtThePayloadLengthOnce) {
  Session session = openSession(400);
  ASSERT_TRUE(ask(session, kPhone, kCode, 0).has_value());
  // A completion names the full length, 400. It succeeds with an empty optional, meaning no page.
  auto done = ask(session, kPhone, kCode, 400, true);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->has_value());
  EXPECT_TRUE(session.completed());
  EXPECT_FALSE(session.locked());
  EXPECT_TRUE(session.payload().empty());
  // After completion, every request is answered expired, whatever the central or code, and a wrong
  // code is no longer counted.
  for (const auto& [who, code] :
       {std::pair{kPhone, std::string(kCode)}, std::pair{kPhone, std::string("999999")},
        std::pair{kStranger, std::string(kCode)}}) {
    EXPECT_EQ(ask(session, who, code, 0).error(), Failure::expired);
  }
  EXPECT_EQ(session.failures(), 0);
}

TEST(RequestJson, DecodesOnlyStrictDocuments) {
  struct Row {
    const char* name{};
    const char* json{};
    std::optional<Request> expected;
  };
  const Row rows[] = {
      {"plain", R"({"code":"123456","offset":192,"complete":false})", Request("123456", 192)},
      {"members in any order, unknown ignored",
       R"({"extra":[1],"complete":true,"offset":0,"code":"0\/1"})", Request("0/1", 0, true)},
      {"negative offset decodes", R"({"code":"1","offset":-5,"complete":false})", Request("1", -5)},
      {"missing complete", R"({"code":"123456","offset":0})", std::nullopt},
      {"null complete", R"({"code":"123456","offset":0,"complete":null})", std::nullopt},
      {"complete as number", R"({"code":"123456","offset":0,"complete":0})", std::nullopt},
      {"offset as float", R"({"code":"123456","offset":0.0,"complete":false})", std::nullopt},
      {"offset with exponent", R"({"code":"123456","offset":1e2,"complete":false})", std::nullopt},
      {"offset as string", R"({"code":"123456","offset":"0","complete":false})", std::nullopt},
      {"offset too large", R"({"code":"1","offset":9223372036854775808,"complete":false})",
       std::nullopt},
      {"code as number", R"({"code":123456,"offset":0,"complete":false})", std::nullopt},
      {"array", R"([{"code":"123456","offset":0,"complete":false}])", std::nullopt},
      {"trailing text", R"({"code":"123456","offset":0,"complete":false}x)", std::nullopt},
      {"invalid UTF-8", "{\"code\":\"\xff\",\"offset\":0,\"complete\":false}", std::nullopt},
      {"empty", "", std::nullopt},
      {"code given twice", R"({"code":"000000","code":"123456","offset":0,"complete":false})",
       std::nullopt},
      {"complete given twice, once as escapes",
       R"({"code":"1","offset":0,"complete":false,"\u0063omplete":true})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares optionals, so a refusal must be exactly nullopt and an accepted document must equal
    // the expected Request field by field.
    EXPECT_EQ(Request::fromJson(row.json), row.expected);
  }
}

TEST(PageJson, DecodesOnlyStrictDocumentsWithCanonicalBase64) {
  struct Row {
    const char* name{};
    const char* json{};
    std::optional<Page> expected;
  };
  // Only canonical Base64 is accepted: padding present and only at the end, no whitespace, the
  // standard alphabet, and zero unused bits. YWJ= sets unused bits that YWI= leaves at zero, so it
  // is refused. "\/\/\/\/" unescapes to four slashes, which decode to three 0xFF bytes.
  const Row rows[] = {
      {"plain", R"({"offset":0,"total":3,"data":"YWJj"})", Page(0, 3, bytesOf("abc"))},
      {"padding", R"({"data":"YWI=","total":2,"offset":0})", Page(0, 2, bytesOf("ab"))},
      {"escaped slash", R"({"offset":0,"total":3,"data":"\/\/\/\/"})",
       Page(0, 3, Bytes{0xFF, 0xFF, 0xFF})},
      {"missing padding", R"({"offset":0,"total":2,"data":"YWI"})", std::nullopt},
      {"line break", R"({"offset":0,"total":6,"data":"YWJj\nYWJj"})", std::nullopt},
      {"space", R"({"offset":0,"total":3,"data":"YW Jj"})", std::nullopt},
      {"url alphabet", R"({"offset":0,"total":3,"data":"__-_"})", std::nullopt},
      {"trailing bits set", R"({"offset":0,"total":2,"data":"YWJ="})", std::nullopt},
      {"too much padding", R"({"offset":0,"total":1,"data":"YQ==="})", std::nullopt},
      {"padding in the middle", R"({"offset":0,"total":4,"data":"YQ==YQ=="})", std::nullopt},
      {"total as float", R"({"offset":0,"total":3.0,"data":"YWJj"})", std::nullopt},
      {"missing total", R"({"offset":0,"data":"YWJj"})", std::nullopt},
      {"null data", R"({"offset":0,"total":3,"data":null})", std::nullopt},
      {"offset given twice", R"({"offset":0,"total":3,"data":"YWJj","offset":192})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The decoder does not check offset or total against the data length; that is left to
    // Assembly::append.
    EXPECT_EQ(Page::fromJson(row.json), row.expected);
  }
}

// Documents come from a phone; a strict decoder reads the whole value and
// nothing after it, a NUL byte included.
TEST(DocumentJson, RefusesAnythingAfterTheDocument) {
  using namespace std::string_literals;
  const std::string request = R"({"code":"123456","offset":0,"complete":false})";
  const std::string page = R"({"offset":0,"total":3,"data":"YWJj"})";
  struct Row {
    const char* name;
    std::string after;
    bool accepted;
  };
  // Whitespace after the document is allowed; any other byte is refused, a NUL included, even one
  // followed by a second document. The s suffix keeps the NUL inside the std::string, where a
  // plain literal would stop at it.
  const Row rows[] = {
      {"nothing", "", true},
      {"whitespace", " \r\n", true},
      {"text", " garbage", false},
      {"NUL", "\0"s, false},
      {"NUL and bytes", "\0garbage"s, false},
      {"NUL and a second document", "\0{}"s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same trailing text goes after a Request and a Page, and both must give the same answer.
    EXPECT_EQ(Request::fromJson(request + row.after).has_value(), row.accepted);
    EXPECT_EQ(Page::fromJson(page + row.after).has_value(), row.accepted);
  }
}

// An empty data member decodes to an empty page; the receiving side refuses
// it as a page that carries nothing.
TEST(PageJson, EmptyDataDecodesToNoBytes) {
  EXPECT_EQ(base64Decode(""), Bytes{});
  auto page = Page::fromJson(R"({"offset":0,"total":1,"data":""})");
  ASSERT_HAS_VALUE(page);
  EXPECT_EQ(*page, Page(0, 1, Bytes{}));
  Assembly assembly;
  // The decoder accepts the empty page, but the assembly refuses it as carrying no bytes.
  EXPECT_EQ(assembly.append(*page).error(), Failure::malformed);
}

TEST(DocumentJson, RoundTripsAndWritesCompactly) {
  Page page(192, 400, patterned(192));
  const std::string json = page.toJson();
  // Compact output: no space or newline anywhere.
  EXPECT_EQ(json.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(Page::fromJson(json), page);
  Request request("001234", 384, true);
  EXPECT_EQ(Request::fromJson(request.toJson()), request);
  // nlohmann's default object keeps keys sorted, so "data" comes before "offset" and "total"
  // whatever order they were given in.
  EXPECT_EQ(Page(0, 3, bytesOf("abc")).toJson(), R"({"data":"YWJj","offset":0,"total":3})");
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  // No bytes give the empty string. 0xFB 0xFF checks the '+' and '/' characters of the standard
  // alphabet and the single padding sign.
  EXPECT_EQ(base64Encode({}), "");
  EXPECT_EQ(base64Encode(bytesOf("f")), "Zg==");
  EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF}), "+/8=");
}

TEST(AssemblyAppend, RefusesEveryPageThatDoesNotContinueIt) {
  struct Row {
    const char* name;
    Bytes initial;
    std::optional<std::int64_t> firstTotal;  // a first page of this total, appended before
    Page page;
  };
  // Every row must be refused with nothing changed. In "offset past total", 10 bytes of initial
  // data meet a page of total 5, so total < offset. In "already complete", a 100-byte first page
  // has finished the payload, so offset 100 has a remainder of 0 and a 1-byte page does not fit.
  const Row rows[] = {
      {"total zero", {}, std::nullopt, Page(0, 0, patterned(1))},
      {"total past the maximum", {}, std::nullopt, Page(0, 16385, patterned(192))},
      {"total changes", {}, 400, Page(192, 401, patterned(192))},
      {"offset behind", {}, 400, Page(0, 400, patterned(192))},
      {"offset ahead", {}, std::nullopt, Page(192, 400, patterned(192))},
      {"empty data", {}, std::nullopt, Page(0, 400, {})},
      {"short page while more remains", {}, std::nullopt, Page(0, 400, patterned(191))},
      {"long page", {}, std::nullopt, Page(0, 400, patterned(193))},
      {"last page too short", {}, std::nullopt, Page(0, 100, patterned(99))},
      {"last page too long", {}, std::nullopt, Page(0, 100, patterned(101))},
      {"offset past total", patterned(10), std::nullopt, Page(10, 5, patterned(1))},
      {"already complete", {}, 100, Page(100, 100, patterned(1))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Assembly assembly(row.initial);
    if (row.firstTotal) {
      // The first page takes min(total, 192) bytes: 192 for a total of 400, and all 100 for a
      // total of 100, which completes the assembly.
      const auto size = std::min<std::int64_t>(*row.firstTotal, pageSize);
      ASSERT_TRUE(assembly.append(Page(0, *row.firstTotal, patterned(size))).has_value());
    }
    // A snapshot of data and total before the append, to show that a refused page changes neither.
    const Bytes before = assembly.data;
    const auto totalBefore = assembly.total();
    auto result = assembly.append(row.page);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Failure::malformed);
    EXPECT_EQ(assembly.data, before);
    EXPECT_EQ(assembly.total(), totalBefore);
  }
}

TEST(AssemblyAppend, RebuildsPayloadsFromSessionPages) {
  // Sizes around one page: 191 is a single short page, 192 exactly one full page, and 193 a full
  // page plus one byte. 16384 needs 85 full pages and a last page of 64 bytes.
  for (std::size_t size : {1u, 191u, 192u, 193u, 400u, 16384u}) {
    SCOPED_TRACE(size);
    Session session = openSession(size);
    Assembly assembly;
    std::int64_t offset = 0;
    for (;;) {
      auto answer = ask(session, kPhone, kCode, offset);
      ASSERT_TRUE(answer.has_value());
      const std::optional<Page>& page = *answer;
      ASSERT_HAS_VALUE(page);
      auto done = assembly.append(*page);
      ASSERT_TRUE(done.has_value());
      // append returns true once the data size equals the total.
      if (*done) break;
      offset += pageSize;
    }
    EXPECT_EQ(assembly.data, patterned(size));
    EXPECT_EQ(assembly.total(), static_cast<std::int64_t>(size));
    // kPhone owns the session and completes at exactly the payload length.
    EXPECT_TRUE(ask(session, kPhone, kCode, static_cast<std::int64_t>(size), true).has_value());
  }
}

TEST(AssemblyAppend, ContinuesFromInitialData) {
  // The initial 192 bytes carry no total. A page at 192 of 200 must then hold exactly the
  // remaining 8 bytes.
  Assembly assembly(patterned(192));
  const Bytes whole = patterned(200);
  Bytes rest(whole.begin() + 192, whole.end());
  auto done = assembly.append(Page(192, 200, rest));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  EXPECT_EQ(assembly.data, patterned(200));
}

// Long random request sequences from several centrals: whatever happens, the
// protocol's promises hold.
TEST(SessionInvariants, HoldUnderRandomRequestSequences) {
  // The sequences follow from one number alone; VESK_TEST_SEQUENCE replays a failing run.
  const char* fixed = std::getenv("VESK_TEST_SEQUENCE");
  // The seed comes from VESK_TEST_SEQUENCE when set, otherwise from random_device. It is printed
  // and attached to failures so that a failing run can be replayed.
  const unsigned sequence = fixed != nullptr
                                ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                                : std::random_device{}();
  std::printf("random request sequences: number %u\n", sequence);
  SCOPED_TRACE(testing::Message() << "sequence " << sequence
                                  << " (set VESK_TEST_SEQUENCE to replay)");
  std::mt19937 random(sequence);
  // pick(n) returns a value from 0 to n - 1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

  int completions = 0;
  int lockouts = 0;
  // 300 runs of 60 steps each, over payloads of 1 to 700 bytes.
  for (int run = 0; run < 300; ++run) {
    const std::size_t size = 1 + static_cast<std::size_t>(pick(700));
    const Bytes payload = patterned(size);
    Session session = openSession(size);
    std::optional<Uuid> owner;
    std::int64_t wrongCodes = 0;
    double now = kStart;
    bool wasCompleted = false;
    for (int step = 0; step < 60; ++step) {
      // Time moves 0 to 3 seconds per step. Sixty steps can pass the 120-second lifetime, so some
      // runs reach expiry.
      now += pick(4);
      // Three centrals compete, so ownership and foreign denials both occur.
      const Uuid who = central(static_cast<std::uint8_t>(1 + pick(3)));
      const bool rightCode = pick(5) != 0;
      // One request in five carries "55555" plus a digit, which is never kCode.
      const std::string code = rightCode ? kCode : "55555" + std::to_string(pick(10));
      // One offset in four is any value from -1 to the size, mostly off the grid. The rest are
      // grid multiples up to one page past the end.
      std::int64_t offset = pick(4) == 0 ? pick(static_cast<int>(size) + 2) - 1
                                         : pick(static_cast<int>(size / 192) + 2) * 192;
      const bool complete = pick(6) == 0;
      // Half of the completion requests name the exact length, so completion is actually reached.
      if (complete && pick(2) == 0) offset = static_cast<std::int64_t>(size);
      const bool wasLocked = session.locked();
      // Mirrors the rules that come before the code check in page(). A wrong code is counted only
      // when the session is not expired, completed or locked and the central is not foreign.
      const bool countable = !(now >= session.deadline() || session.completed() || wasLocked ||
                               (owner && *owner != who));

      auto answer = session.page(Request(code, offset, complete), who, now);

      // Once a session is completed, every later answer must be expired.
      if (wasCompleted) {
        ASSERT_FALSE(answer.has_value());
        ASSERT_EQ(answer.error(), Failure::expired);
      }
      // The model counts the same wrong codes. The fifth counted miss must be answered locked and
      // the earlier ones denied.
      if (countable && code != kCode) {
        ++wrongCodes;
        ASSERT_FALSE(answer.has_value());
        ASSERT_EQ(answer.error(), wrongCodes == 5 ? Failure::locked : Failure::denied);
      }
      if (answer.has_value()) {
        ASSERT_EQ(code, kCode);
        ASSERT_LT(now, session.deadline());
        // A served page never changes the owner, and its bytes equal the payload slice at its
        // offset.
        if (answer->has_value()) {
          ASSERT_TRUE(!owner || *owner == who) << "owner changed";
          owner = who;
          const Page& page = **answer;
          ASSERT_EQ(page.data, Bytes(payload.begin() + page.offset,
                                     payload.begin() + page.offset +
                                         static_cast<std::int64_t>(page.data.size())));
        } else {
          // A successful completion comes only from the owner and leaves the session completed.
          ASSERT_TRUE(owner && *owner == who);
          ASSERT_TRUE(session.completed());
        }
      }
      // The header's invariants after every step: the count matches the model, a lock happens
      // exactly at five misses, completed and locked are never both set, the payload is empty
      // exactly when one of them is, and a lock is never lifted.
      ASSERT_EQ(session.failures(), wrongCodes);
      ASSERT_EQ(session.locked(), wrongCodes >= 5);
      ASSERT_FALSE(session.locked() && session.completed());
      ASSERT_EQ(session.payload().empty(), session.locked() || session.completed());
      ASSERT_FALSE(wasLocked && !session.locked());
      // Remembered so that the next step can require an expired answer.
      wasCompleted = session.completed();
    }
    completions += session.completed() ? 1 : 0;
    lockouts += session.locked() ? 1 : 0;
  }
  // The sequences must reach both ends for the checks above to mean much.
  EXPECT_GT(completions, 0);
  EXPECT_GT(lockouts, 0);
}

}  // namespace
}  // namespace vesk::bluetooth::BluetoothEnrollment
