#include "text/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::text {
namespace {

using namespace std::string_literals;

TEST(ParseDocument, TakesExactlyOneDocument) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(!parseDocument(row.text).is_discarded(), row.accepted);
  }
}

}  // namespace
}  // namespace vesk::text
