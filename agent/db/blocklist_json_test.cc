/*
 * Checks the blocklist reader and writer against literal texts: what is accepted and with which
 * result, what is refused, the exact bytes written, and the error for a domain that is not UTF-8.
 */
#include "agent/db/blocklist_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

using Domains = std::vector<std::string>;

TEST(BlocklistJson, ReadsArraysOfStrings) {
  const struct {
    const char* text;
    Domains want;
  } cases[] = {
      {R"(["a.com","b.org"])", {"a.com", "b.org"}},
      {" [ \"a.com\" , \"a.com\" ] ", {"a.com", "a.com"}},  // repeats and blanks kept/skipped
      {"[]", {}},
      {R"(["caf\u00e9.fr"])", {"caf\xc3\xa9.fr"}},
  };
  for (const auto& c : cases) {
    auto got = parse_blocklist_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(BlocklistJson, RefusesEverythingElseWithAText) {
  // The refused texts cover empty input, a wrong top-level type, a wrong element type, text after
  // the closing bracket, a raw byte that is not UTF-8 and an unfinished array.
  for (const char* text : {"", "not json", "{}", R"({"a":"b"})", "[1,2]", R"(["a",null])",
                           R"([["a"]])", R"(["a"] x)", "[\"\xff\"]", "[", "\"a.com\""}) {
    auto got = parse_blocklist_json(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_FALSE(got.error().message().empty()) << text;
  }
}

TEST(BlocklistJson, WritesCompactAndReadsBack) {
  // These domains need JSON escapes (quote, backslash, control character) or hold a two-byte UTF-8
  // character, which the writer leaves unescaped.
  const Domains domains{"a.com", "quote\"d", "back\\slash", "\x01", "caf\xc3\xa9.fr"};
  auto text = blocklist_json(domains);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"(["a.com","quote\"d","back\\slash","\u0001","caf)"
                   "\xc3\xa9"
                   R"(.fr"])");
  EXPECT_EQ(*parse_blocklist_json(*text), domains);
  EXPECT_EQ(*blocklist_json({}), "[]");
}

TEST(BlocklistJson, InvalidUtf8IsAnErrorNotAThrow) {
  auto text = blocklist_json({"bad\xff"});
  ASSERT_FALSE(text.ok());
  EXPECT_FALSE(text.error().message().empty());
}

}  // namespace
}  // namespace vt
