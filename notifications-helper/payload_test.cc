/*
 * Tests the payload functions declared in payload.h: ReadToEnd's bounded keeping and its
 * read-error report, ParsePayload's accepted shapes, its Vesk-domain PayloadError for valid JSON
 * of the wrong shape and its JSON-domain descriptions with line and column, and
 * NotificationRequests' eight-element window and cutting. Most tests walk a table of rows under
 * SCOPED_TRACE, so a failure names its row. FailingSource is a stream buffer that serves a few
 * bytes and then throws, so the read-error path can be reached without a real broken pipe.
 */
#include "payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace vesk::notifications {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Builds a test input by joining `times` copies of `unit`; zero copies give an empty string.
std::string Repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// A stream source that fails part-way, the way a broken pipe or a revoked
// terminal does.
class FailingSource : public std::streambuf {
 protected:
  // The first call serves all three bytes at once; the next call, made once they are used up,
  // throws. std::istream catches an exception thrown by its buffer during a read and sets badbit,
  // which is what ReadToEnd checks.
  int_type underflow() override {
    if (served_) throw std::runtime_error("read failed");
    served_ = true;
    // The get area spans all of data_, and the first byte is returned without being consumed, as
    // underflow requires.
    setg(data_, data_, data_ + 3);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  // These bytes, taken alone, would parse as an empty array. The test therefore shows that a read
  // error is reported even after a good-looking start has been read.
  char data_[3] = {'[', ']', ' '};
  bool served_ = false;
};

// "many reads over" spans 16 reads of 64 KiB (1,000,000 / 65,536 is about 15.3). Its keep of 32769
// is one more than kMaximumPayloadBytes and ends inside the first chunk, so every later chunk is
// only counted.
TEST(ReadToEnd, KeepsAtMostTheLimitAndCountsEverything) {
  struct Row {
    const char* name;
    std::size_t length;
    std::size_t keep;
  };
  const Row rows[] = {
      {"empty", 0, 10},     {"shorter than the limit", 7, 10},     {"exactly the limit", 10, 10},
      {"one over", 11, 10}, {"many reads over", 1'000'000, 32769},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text(row.length, 'x');
    // A repeating a to z pattern replaces the 'x' fill, so kept bytes taken from the wrong place
    // would no longer compare equal.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::istringstream input(text);
    auto read = ReadToEnd(input, row.keep);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->total, row.length);
    // substr clamps to the text's size, so rows shorter than keep expect the whole text, and the
    // empty row expects an empty string.
    EXPECT_EQ(read->kept, text.substr(0, row.keep));
  }
}

TEST(ReadToEnd, ReportsAReadErrorInsteadOfAShortPayload) {
  FailingSource source;
  std::istream input(&source);
  auto read = ReadToEnd(input, 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().localizedDescription, "Could not read the notification payload");
}

TEST(ParsePayload, ReadsArraysOfStringObjects) {
  auto parsed = ParsePayload(
      "\xEF\xBB\xBF [ {\"id\": \"a\", \"title\": \"T\", \"extra\": \"x\"},\n {},"
      " {\"title\": \"caf\\u00e9\"} ]\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().localizedDescription;
  ASSERT_THAT(*parsed, SizeIs(3));
  EXPECT_EQ((*parsed)[0].at("id"), "a");
  EXPECT_EQ((*parsed)[0].at("extra"), "x");
  EXPECT_THAT((*parsed)[1], IsEmpty());
  EXPECT_EQ((*parsed)[2].at("title"), "caf\xC3\xA9");
  EXPECT_THAT(*ParsePayload("[]"), IsEmpty());
}

// Every row is well-formed JSON that starts with '[' or '{', so it gets past the first-byte check
// and fails only the shape check. The last row shows that one bad element fails the whole payload
// rather than being skipped.
TEST(ParsePayload, RejectsJsonOfTheWrongShapeAsAPayloadError) {
  struct Row {
    const char* name;
    const char* json;
  };
  const Row rows[] = {
      {"number value", R"([{"id": "a", "title": "t", "count": 3}])"},
      {"null value", R"([{"id": "a", "title": null}])"},
      {"boolean value", R"([{"id": "a", "title": "t", "sound": true}])"},
      {"object value", R"([{"id": "a", "title": {"text": "t"}}])"},
      {"array value", R"([{"id": ["a"], "title": "t"}])"},
      {"single object", R"({"id": "a", "title": "t"})"},
      {"string element", R"(["a"])"},
      {"nested array", R"([[{"id": "a", "title": "t"}]])"},
      {"bad element after good ones", R"([{"id": "a", "title": "t"}, 1])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = ParsePayload(row.json);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().domain, "Vesk");
    EXPECT_EQ(parsed.error().code, 1);
    EXPECT_EQ(parsed.error().localizedDescription, "Invalid notification payload");
  }
}

TEST(ParsePayload, DescribesWhatIsWrongAndWhere) {
  struct Row {
    const char* name;
    std::string text;
    const char* description;
  };
  const Row rows[] = {
      {"empty input", "",
       "The data is not valid JSON: unexpected end of input at line 1, column 1"},
      {"only whitespace", " \n ",
       "The data is not valid JSON: unexpected end of input at line 2, column 2"},
      {"top-level number", "5",
       "The data is not a JSON array or object: it begins with character '5' at line 1, column 1"},
      {"top-level string", "\n  \"hello\"",
       "The data is not a JSON array or object: it begins with character '\"' at line 2, "
       "column 3"},
      {"top-level literal", "null",
       "The data is not a JSON array or object: it begins with character 'n' at line 1, "
       "column 1"},
      {"unclosed array", "[{\"id\": \"a\"}",
       "The data is not valid JSON: unexpected end of input at line 1, column 13"},
      {"trailing comma", "[{\"id\": \"a\"},\n]",
       "The data is not valid JSON: unexpected character ']' at line 2, column 1"},
      {"text after the value", "[] x",
       "The data is not valid JSON: unexpected character 'x' at line 1, column 4"},
      {"single quotes", "[{'id': 'a'}]",
       "The data is not valid JSON: unexpected character ''' at line 1, column 3"},
      {"raw control character", "[\"a\tb\"]",
       "The data is not valid JSON: unescaped control character U+0009 in a string at line 1, "
       "column 4"},
      {"invalid UTF-8", "[\"caf\xE9\"]",
       "The data is not valid JSON: byte 0xE9 in a string is not UTF-8 at line 1, column 6"},
      {"unknown escape", "[\"line\\q\"]",
       "The data is not valid JSON: invalid escape sequence in a string at line 1, column 7"},
      {"bad hex escape", "[\"\\u12G4\"]",
       "The data is not valid JSON: invalid escape sequence in a string at line 1, column 3"},
      {"lone surrogate", "[\"a\\ud800x\"]",
       "The data is not valid JSON: invalid escape sequence in a string at line 1, column 4"},
      {"unterminated string", "[\"abc",
       "The data is not valid JSON: unexpected end of input in a string at line 1, column 6"},
      {"quote after an escaped backslash ends the string", "[\"a\\\\\" x]",
       "The data is not valid JSON: unexpected character 'x' at line 1, column 8"},
      {"stray byte outside strings", "[\xFF]",
       "The data is not valid JSON: unexpected byte 0xFF, which is not UTF-8 at line 1, column 2"},
      {"non-ASCII outside strings", "[\xC3\xA9]",
       "The data is not valid JSON: unexpected character U+00E9 at line 1, column 2"},
      {"NUL byte after a complete payload",
       std::string("[{\"id\": \"a\", \"title\": \"t\"}]") + '\0',
       "The data is not valid JSON: unexpected control character U+0000 at line 1, column 28"},
      {"text hidden behind a NUL byte", std::string("[]\n\0[1]", 7),
       "The data is not valid JSON: unexpected control character U+0000 at line 2, column 1"},
      {"NUL byte in a string", std::string("[\"a\0\"]", 5),
       "The data is not valid JSON: unescaped control character U+0000 in a string at line 1, "
       "column 4"},
      {"missing comma before a string", "[{\"id\": \"a\" \"title\": \"t\"}]",
       "The data is not valid JSON: unexpected string at line 1, column 13"},
      {"missing colon before a number", "[{\"a\"\n  12}]",
       "The data is not valid JSON: unexpected number at line 2, column 3"},
      {"literal after the end", "[] null",
       "The data is not valid JSON: unexpected literal null at line 1, column 4"},
      {"literal where a comma belongs", "[true false]",
       "The data is not valid JSON: unexpected literal false at line 1, column 7"},
      {"number too large for a double", "[{\"id\": \"a\", \"n\": -1e999}]",
       "The data is not valid JSON: number out of range at line 1, column 19"},
      // Which of the two values counts is left open: two readers of the
      // payload could post different identifiers.
      {"an element naming \"id\" twice",
       "[{\"id\": \"a\", \"title\": \"t\"}, {\"id\": \"b\", \"title\": \"t\", \"id\": \"c\"}]",
       "The data is not valid JSON: the member name \"id\" appears twice in one object"},
      {"a name written twice in two ways", "[{\"title\": \"t\", \"ti\\u0074le\": \"u\"}]",
       "The data is not valid JSON: the member name \"title\" appears twice in one object"},
      {"a repeated name quoted on one line", "[{\"a\\nb\": \"1\", \"a\\u000ab\": \"2\"}]",
       "The data is not valid JSON: the member name \"a\\nb\" appears twice in one object"},
      {"a syntax error is told before a repeated name", "[{\"id\": \"a\", \"id\": \"b\"},]",
       "The data is not valid JSON: unexpected character ']' at line 1, column 25"},
  };
  // The last row fails with a syntax error, not a repeated name, because the repeated-name check
  // runs only after the locator's parse succeeds. In the NUL rows, that parse stops at the NUL, so
  // the NUL itself is reported: a 27-byte payload followed by a NUL gives column 28.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = ParsePayload(row.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().domain, "JSON");
    EXPECT_EQ(parsed.error().localizedDescription, row.description);
    // The library's own exception text must never reach a description.
    EXPECT_THAT(parsed.error().localizedDescription,
                ::testing::Not(::testing::HasSubstr("json.exception")));
  }
}

// Sixteen thousand nested arrays parse as an array whose element is not an object. The run must
// end with the ordinary PayloadError rather than a crash.
TEST(ParsePayload, SurvivesDeepNesting) {
  const std::string deep = Repeat("[", 16000) + Repeat("]", 16000);
  auto parsed = ParsePayload(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().localizedDescription, "Invalid notification payload");
}

// The element has only the two keys that NotificationRequests requires.
PayloadElement Element(std::string id, std::string title) {
  return PayloadElement{{"id", std::move(id)}, {"title", std::move(title)}};
}

std::vector<std::string> Identifiers(const std::vector<NotificationRequest>& requests) {
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  for (const auto& request : requests) ids.push_back(request.identifier);
  return ids;
}

// In the mixed vector, three incomplete elements are followed by seven good ones. The first eight
// places therefore hold the three skipped elements and only m0 to m4.
TEST(NotificationRequests, ConsidersOnlyTheFirstEightElements) {
  std::vector<PayloadElement> ten;
  ten.reserve(10);
  for (int i = 0; i < 10; ++i) ten.push_back(Element("n" + std::to_string(i), "t"));
  EXPECT_THAT(Identifiers(NotificationRequests(ten)),
              ElementsAre("n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"));

  // Skipped elements use up places among the eight.
  std::vector<PayloadElement> mixed = {PayloadElement{{"title", "only title"}},
                                       PayloadElement{{"id", "only id"}}, PayloadElement{}};
  for (int i = 0; i < 7; ++i) mixed.push_back(Element("m" + std::to_string(i), "t"));
  EXPECT_THAT(Identifiers(NotificationRequests(mixed)), ElementsAre("m0", "m1", "m2", "m3", "m4"));
}

// An empty "id" is still present, so the element is kept. The title is cut from 300 to 256 and the
// body from 3000 to 2048. A missing body becomes an empty string, and the extra key is ignored.
TEST(NotificationRequests, BuildsContentFromTheElement) {
  PayloadElement full = Element("", std::string(300, 'T'));
  full["body"] = std::string(3000, 'B');
  full["other"] = "ignored";
  const auto requests = NotificationRequests({full, Element("plain", "Done")});
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_EQ(requests[0].identifier, "");
  EXPECT_EQ(requests[0].content.title, std::string(256, 'T'));
  EXPECT_EQ(requests[0].content.body, std::string(2048, 'B'));
  EXPECT_EQ(requests[1].identifier, "plain");
  EXPECT_EQ(requests[1].content.title, "Done");
  EXPECT_EQ(requests[1].content.body, "");
  EXPECT_THAT(requests, ::testing::Each(
                            Field(&NotificationRequest::content,
                                  Field(&NotificationContent::sound, NotificationSound::Default))));
}

// Each row puts a multi-code-point character in place 256 of the title and place 2048 of the body.
// The expected results keep it whole and drop only the trailing ASCII byte. This shows that the
// limits count such a sequence as one character and never cut inside it.
TEST(NotificationRequests, CutsTitlesAndBodiesBetweenCharacters) {
  const std::string conjunct = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7";  // KA VIRAMA SSA
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  struct Row {
    const char* name;
    std::string last;  // the character that ends at the limit
  };
  const Row rows[] = {{"Indic conjunct", conjunct}, {"emoji ZWJ sequence", family}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PayloadElement element = Element("n", Repeat("t", 255) + row.last + "t");
    element["body"] = Repeat("b", 2047) + row.last + "b";
    const auto requests = NotificationRequests({element});
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].content.title, Repeat("t", 255) + row.last);
    EXPECT_EQ(requests[0].content.body, Repeat("b", 2047) + row.last);
  }
}

}  // namespace
}  // namespace vesk::notifications
