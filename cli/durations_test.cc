/*
 * Checks the command-line readers mostly through tables that pair a typed text with either its
 * value or its exact error wording, so changing a message means changing rows here. Single
 * assertions cover the limits of the integer types and the millisecond arithmetic. The parse_since
 * tests pass in a fixed current time, which keeps their results independent of the clock.
 */
#include "cli/durations.h"

#include <gtest/gtest.h>

namespace vt::cli {
namespace {

// One row of the table: a non-empty `error` marks a text that must fail, and `seconds` is then not
// looked at.
struct DurationCase {
  std::string text;
  std::uint64_t seconds;  // when error is empty
  std::string error;
};

TEST(ParseDuration, Table) {
  // Unit letters are case-sensitive here: "45M" matches no unit, so the M reaches the digit reader
  // and is refused. The last two hour rows sit on either side of the largest hour count whose
  // seconds fit in 64 unsigned bits.
  const std::vector<DurationCase> cases = {
      {"45", 2700, ""},
      {"45m", 2700, ""},
      {"  45m \t", 2700, ""},
      {"\u00a045m\u3000", 2700, ""},  // Unicode blanks trim too
      {"2h", 7200, ""},
      {"90s", 90, ""},
      {"+5m", 300, ""},
      {"0m", 0, ""},
      {"0", 0, ""},
      {"007s", 7, ""},
      {"18446744073709551615s", 18446744073709551615ull, ""},
      {"1.5h", 0, "invalid digit found in string"},
      {"2 h", 0, "invalid digit found in string"},
      {"-5m", 0, "invalid digit found in string"},
      {"45M", 0, "invalid digit found in string"},
      {"2H", 0, "invalid digit found in string"},
      {"1_000", 0, "invalid digit found in string"},
      {"+", 0, "invalid digit found in string"},
      {"+m", 0, "invalid digit found in string"},
      {"-", 0, "invalid digit found in string"},
      {"0x10", 0, "invalid digit found in string"},
      {"5d", 0, "invalid digit found in string"},
      {"h", 0, "cannot parse integer from empty string"},
      {"", 0, "cannot parse integer from empty string"},
      {"   ", 0, "cannot parse integer from empty string"},
      {"18446744073709551616s", 0, "number too large to fit in target type"},
      // The product would wrap: refused instead.
      {"18446744073709551615m", 0, "duration too large"},
      {"5124095576030432h", 0, "duration too large"},
      {"5124095576030431h", 5124095576030431ull * 3600, ""},
  };
  // Rows end in one of three ways: a value, a bare overflow error, or a reading error wrapped with
  // the accepted forms.
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    if (c.error.empty()) {
      // An ASSERT, because the next line dereferences the result and must not run on an error.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.seconds) << c.text;
    } else if (c.error == "duration too large") {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      // The text as typed and the accepted forms, the reader's words beneath.
      ASSERT_FALSE(got.ok()) << c.text;
      // The message quotes the text untrimmed, so the row of three blanks expects all three inside
      // the quotes.
      EXPECT_EQ(got.error().message(),
                "invalid duration '" + c.text + "'; accepted forms: 45 (minutes), 45s, 45m, 2h");
      // The integer reader's wording is expected as the sole cause, not as part of the message.
      EXPECT_EQ(got.error().causes(), std::vector<std::string>{c.error}) << c.text;
    }
  }
}

// A grant's length in ms must fit the agent's signed 64-bit field.
TEST(ParseDurationMs, FitsASigned64BitCount) {
  EXPECT_EQ(*parse_duration_ms("5m"), 300000);
  EXPECT_EQ(*parse_duration_ms("0s"), 0);
  // The largest whole number of seconds that fits: one more gives ...776000 ms, past the signed
  // limit of ...775807.
  EXPECT_EQ(*parse_duration_ms("9223372036854775s"), 9223372036854775000);
  // Each text fails at a different point: the first exceeds only the signed limit, the second
  // already overflows when hours become seconds, and the third reads as seconds but overflows when
  // multiplied by 1000.
  for (const char* text : {"9223372036854776s", "18446744073709551h", "18446744073709551615s"}) {
    auto got = parse_duration_ms(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), "duration too large") << text;
  }
  // An unreadable text keeps the duration reader's words.
  EXPECT_EQ(parse_duration_ms("5d").error().chain(),
            "invalid duration '5d'; accepted forms: 45 (minutes), 45s, 45m, 2h: invalid digit "
            "found in string");
}

TEST(ParseInteger, SignedLimitsAndTexts) {
  // Reachable only because negative numbers are accumulated downwards; negating a positive int64
  // could not produce it.
  EXPECT_EQ(*parse_i64_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*parse_i64_decimal("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64_decimal("9223372036854775808").error().message(),
            "number too large to fit in target type");
  EXPECT_EQ(parse_i64_decimal("-9223372036854775809").error().message(),
            "number too small to fit in target type");
  EXPECT_EQ(parse_i64_decimal("-").error().message(), "invalid digit found in string");
  EXPECT_EQ(parse_i64_decimal("").error().message(), "cannot parse integer from empty string");
  // The 32-bit reader parses in 64 bits first, so the limit and the number after it both test its
  // own range check.
  EXPECT_EQ(*parse_u32_decimal("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32_decimal("4294967296").error().message(),
            "number too large to fit in target type");
}

// `back_ms` is positive for a time in the past and negative for one in the future.
struct SinceCase {
  std::string text;
  std::int64_t back_ms;  // now - result, when error is empty
  std::string error;
};

TEST(ParseSince, Table) {
  // The odd 123 ms matters: a reader that dropped the millisecond part would be off by 123 in the
  // rows that succeed.
  const std::int64_t now_ms = 1700000000123;
  // Errors about units quote the text lowercased and without its " ago", so "2 Hours Ago" is
  // reported as "2 hours". A lone "ago" keeps its word because only " ago" with its blank is
  // removed. The two huge day counts read as integers and overflow when multiplied by 86400.
  const std::vector<SinceCase> cases = {
      {"7 days ago", 7 * 86400000LL, ""},
      {"1 day ago", 86400000LL, ""},
      {"2h ago", 2 * 3600000LL, ""},
      {"2h", 2 * 3600000LL, ""},
      {"30m ago", 30 * 60000LL, ""},
      {"7 DAYS AGO", 7 * 86400000LL, ""},
      {"  3 days   ago ago ", 3 * 86400000LL, ""},
      {"7   days", 7 * 86400000LL, ""},
      {"-1h", -3600000LL, ""},  // a time in the future
      {"0m", 0, ""},
      {"2 Hours Ago", 0, "unrecognised duration: 2 hours. Try '7 days ago', '2h ago'"},
      {"1d", 0, "unrecognised duration: 1d. Try '7 days ago', '2h ago'"},
      {"1 week ago", 0, "unrecognised duration: 1 week. Try '7 days ago', '2h ago'"},
      {"ago", 0, "unrecognised duration: ago. Try '7 days ago', '2h ago'"},
      {" ago", 0, "unrecognised duration: ago. Try '7 days ago', '2h ago'"},
      {"", 0, "unrecognised duration: . Try '7 days ago', '2h ago'"},
      {"2 h ago", 0, "invalid digit found in string"},
      {"h", 0, "cannot parse integer from empty string"},
      {"99999999999999999999h", 0, "number too large to fit in target type"},
      {"-99999999999999999999h", 0, "number too small to fit in target type"},
      {"9223372036854775807 days", 0, "duration too large"},
      {"-9223372036854775807 days", 0, "duration too large"},
  };
  for (const auto& c : cases) {
    auto got = parse_since(c.text, now_ms);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(now_ms - *got, c.back_ms) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      // Unlike parse_duration, a bad count is returned without added context, so the reader's
      // words are the message itself.
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(ParseSince, KeepsTheMillisecondPartOfNow) {
  // 60999 ms is 60 s and 999 ms; taking off one minute leaves 0 s and the 999.
  EXPECT_EQ(*parse_since("1m", 60999), 999);
  // Before 1970 the millisecond part still counts forward from the second.
  EXPECT_EQ(*parse_since("0m", -1), -1);
}

}  // namespace
}  // namespace vt::cli
