/*
 * Checks that parseDocument accepts exactly one document: it refuses trailing text, raw NUL bytes
 * anywhere, invalid UTF-8 and any object naming a member twice. It also checks the step paths
 * firstRepeatedMember reports. Both tests run their rows under SCOPED_TRACE.
 */
#include "text/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::text {
namespace {

using namespace std::string_literals;

TEST(ParseDocument, TakesExactlyOneDocument) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The s suffix keeps each raw NUL and the bytes after it inside the std::string. A plain literal
  // would end at the NUL. The escaped NUL row holds only the six-character escape, so find('\0')
  // misses it and the text is accepted.
  const Row rows[] = {
      {"object", R"({"a":"b"})", true},
      {"whitespace around", " \t{\"a\":1}\r\n ", true},
      {"escaped NUL in a string", R"({"a":"x\u0000y"})", true},
      {"trailing text", R"({"a":"b"} garbage)", false},
      {"second document", R"({"a":"b"}{})", false},
      {"NUL after the document", "{\"a\":\"b\"}\0"s, false},
      {"NUL and bytes after the document", "{\"a\":\"b\"}\0garbage"s, false},
      {"NUL before the document", "\0{\"a\":\"b\"}"s, false},
      {"NUL between tokens", "{\"a\":\0\"b\"}"s, false},
      {"raw NUL in a string", "{\"a\":\"x\0y\"}"s, false},
      {"empty", "", false},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", false},
      {"a member named twice", R"({"a":"b","a":"c"})", false},
      {"a member named twice with the same value", R"({"a":"b","a":"b"})", false},
      {"a name written two ways", R"({"a":1,"\u0061":2})", false},
      {"a member named twice in a nested object", R"([{"id":"1"},{"id":"2","id":"3"}])", false},
      {"one name in sibling objects", R"([{"id":"1"},{"id":"2"}])", true},
      {"one name at two depths", R"({"a":{"a":{"a":1}}})", true},
      {"names that differ only in case", R"({"id":1,"ID":2})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(!parseDocument(row.text).is_discarded(), row.accepted);
  }
}

TEST(FirstRepeatedMember, NamesWhereTheDocumentFirstRepeatsAName) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::vector<JsonStep>> expected;
  };
  using Steps = std::vector<JsonStep>;
  // An index is the open array's element count minus one: in "after nested values" the object is
  // the top array's third element, so 2. A syntax error stops the parse before any later key, so
  // "after a syntax error" reports nothing. std::size_t{} picks the variant's index alternative.
  const Row rows[] = {
      {"none", R"({"a":[{"b":1},{"b":2}]})", std::nullopt},
      {"at the top", R"({"kind":"lag","key":"F0Ac","kind":"type"})", Steps{"kind"}},
      {"in an array's element", R"({"faults":[{"kind":"a"},{"key":"F0Ac","key":"*"}]})",
       Steps{"faults", std::size_t{1}, "key"}},
      {"after nested values", R"([1,[2,{"x":{}}],{"y":0,"z":[{}],"y":1}])",
       Steps{std::size_t{2}, "y"}},
      {"the first of two", R"({"a":{"b":1,"b":2},"a":3})", Steps{"a", "b"}},
      {"escapes decoded", R"({"\n":1,"\u000a":2})", Steps{"\n"}},
      {"before a syntax error", R"({"a":1,"a":2,)", Steps{"a"}},
      {"after a syntax error", R"({"a":1,,"a":2})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(firstRepeatedMember(row.text), row.expected);
  }
}

}  // namespace
}  // namespace vesk::text
