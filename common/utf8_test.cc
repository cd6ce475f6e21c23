/*
 * Pins the strict decoder at the edges of what it accepts: the first and last code points around
 * each length, the surrogate gap and the upper limit, plus malformed forms. One table feeds both
 * the decoder and the whole-text check, and a second test covers offsets and cut views.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace vt {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view bytes;
  std::optional<std::pair<char32_t, size_t>> want;
};

TEST(DecodeUtf8At, AcceptsOnlyWellFormedSequences) {
  // The sv suffix keeps the length of the literal, so "\0" is one zero byte and not an empty text.
  const Case cases[] = {
      {"A"sv, std::pair<char32_t, size_t>{U'A', 1}},
      {"\0"sv, std::pair<char32_t, size_t>{0, 1}},
      {"\xC2\x80"sv, std::pair<char32_t, size_t>{0x80, 2}},
      {"\xDF\xBF"sv, std::pair<char32_t, size_t>{0x7FF, 2}},
      {"\xE0\xA0\x80"sv, std::pair<char32_t, size_t>{0x800, 3}},
      {"\xED\x9F\xBF"sv, std::pair<char32_t, size_t>{0xD7FF, 3}},
      {"\xEE\x80\x80"sv, std::pair<char32_t, size_t>{0xE000, 3}},
      {"\xF0\x90\x80\x80"sv, std::pair<char32_t, size_t>{0x10000, 4}},
      {"\xF4\x8F\xBF\xBF"sv, std::pair<char32_t, size_t>{0x10FFFF, 4}},
      {"\x80"sv, std::nullopt},              // stray continuation byte
      {"\xC0\xAF"sv, std::nullopt},          // overlong "/"
      {"\xC1\xBF"sv, std::nullopt},          // overlong
      {"\xE0\x9F\xBF"sv, std::nullopt},      // overlong
      {"\xF0\x8F\xBF\xBF"sv, std::nullopt},  // overlong
      {"\xED\xA0\x80"sv, std::nullopt},      // high surrogate
      {"\xED\xBF\xBF"sv, std::nullopt},      // low surrogate
      {"\xF4\x90\x80\x80"sv, std::nullopt},  // above U+10FFFF
      {"\xF5\x80\x80\x80"sv, std::nullopt},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80"sv, std::nullopt},
      {"\xFF"sv, std::nullopt},
      {"\xE2\x82"sv, std::nullopt},      // truncated
      {"\xE2\x28\xA1"sv, std::nullopt},  // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_utf8_at(c.bytes, 0), c.want);
    // This holds because an accepted row is exactly one sequence with nothing after it; a row with
    // trailing bytes would need its own expectation.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.want.has_value());
  }
}

TEST(DecodeUtf8At, DecodesAtAnOffsetAndStopsAtTheEndOfTheView) {
  const std::string_view text = "a\xE2\x82\xAC"sv;
  // E2 gives 2, 82 gives 2 and AC gives 0x2C: 0x2000 + 0x80 + 0x2C = 0x20AC.
  EXPECT_EQ(decode_utf8_at(text, 1), (std::pair<char32_t, size_t>{0x20AC, 3}));
  // The sequence is cut by the view even though the bytes follow in memory.
  EXPECT_EQ(decode_utf8_at(text.substr(0, 3), 1), std::nullopt);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_FALSE(is_valid_utf8(text.substr(0, 3)));
  // An empty text is valid without any decoding, as there is no position to decode at.
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace vt
