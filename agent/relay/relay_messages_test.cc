// The exact bytes of the relay request bodies: member order, compactness,
// escapes, and the derived Live Activity fields.
#include "agent/relay/relay_messages.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(RelayEnvelope, ExactBytesInMemberOrder) {
  // The initializers follow the declaration order of the struct. All five are strings, so swapping
  // two members there would still compile, and only this comparison would show it.
  RelayEnvelope e{"phone-1", "MAC-UUID", "AAAA", "BBBBBBBBBBBBBBBB", "stop_silent"};
  EXPECT_EQ(e.to_json(), R"({"device_id":"phone-1","mac_uuid":"MAC-UUID","ciphertext":"AAAA",)"
                         R"("nonce":"BBBBBBBBBBBBBBBB","command_type":"stop_silent"})");
}

TEST(RelayEnvelope, EscapesStrings) {
  // Quote, backslash and newline each become a two-character escape. The empty ciphertext and
  // nonce are still written, as "", rather than left out.
  RelayEnvelope e{"a\"b\\c\n", "m", "", "", "t"};
  EXPECT_EQ(e.to_json(), R"({"device_id":"a\"b\\c\n","mac_uuid":"m","ciphertext":"","nonce":"",)"
                         R"("command_type":"t"})");
}

TEST(LiveActivityStart, ExactBytesInMemberOrder) {
  auto s = LiveActivityStart::make("phone-1", "MAC", "la-1", "manual-auto", "My \"Mac\"",
                                   1'700'000'000'999, 1'699'999'000'500);
  // The 999 ms and 500 ms remainders are gone, and the 0 and 60 come from the struct's defaults.
  EXPECT_EQ(s.to_json(),
            R"({"device_id":"phone-1","mac_uuid":"MAC","session_id":"la-1",)"
            R"("source":"manual-auto","mac_name":"My \"Mac\"","ends_at_unix_s":1700000000,)"
            R"("blocked_count":0,"stale_seconds":60,"is_auto":true,)"
            R"("started_at_unix_s":1699999000})");
}

TEST(LiveActivityStart, IsAutoOnlyForManualAuto) {
  // The match is exact: a capital letter or a trailing space is enough to make it false.
  const std::pair<const char*, bool> cases[] = {
      {"manual-auto", true},   {"manual", false}, {"ios", false},
      {"claude-code", false},  {"claude", false}, {"Manual-Auto", false},
      {"manual-auto ", false},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(LiveActivityStart::make("d", "m", "l", source, "n", 0, 0).is_auto, expected)
        << source;
  }
}

TEST(LiveActivityStart, MillisecondsBecomeSecondsTowardZero) {
  // -1500 tells truncation from flooring, which would give -2. 999 tells it from rounding, which
  // would give 1. INT64_MAX shows that the conversion does not overflow.
  const std::pair<int64_t, int64_t> cases[] = {
      {1'700'000'000'999, 1'700'000'000}, {999, 0}, {-1'500, -1}, {0, 0},
      {INT64_MAX, INT64_MAX / 1000},
  };
  for (const auto& [ms, s] : cases) {
    auto start = LiveActivityStart::make("d", "m", "l", "manual", "n", ms, ms);
    // The same ms goes into both instants, so each field's conversion is checked on its own.
    EXPECT_EQ(start.ends_at_unix_s, s) << ms;
    EXPECT_EQ(start.started_at_unix_s, s) << ms;
  }
}

TEST(RegisterAgent, ExactBytes) {
  EXPECT_EQ(register_agent_json("MAC-1", "c2VjcmV0"),
            R"({"mac_uuid":"MAC-1","secret":"c2VjcmV0"})");
}

}  // namespace
}  // namespace vt
