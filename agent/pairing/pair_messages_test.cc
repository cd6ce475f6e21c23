/*
 * Pins the pairing messages down to their bytes and text: the exact bytes a tag is computed over,
 * which request bodies are read or refused, and the JSON of a failure reply. The tests call the
 * message functions directly and need no keychain, clock or network. An expectation that has to
 * change here means that the format shared with the phones changes too.
 */
#include "agent/pairing/pair_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

using Bytes = std::vector<uint8_t>;

// The empty name still contributes its four length bytes, and -2 goes out as its 64-bit two's
// complement pattern. The total is 28 fixed bytes plus 2 + 0 + 4 + 1 of text, so 35.
TEST(PairMessages, AuthBytesAreLengthPrefixedBigEndianFields) {
  PairRequest r;
  r.version = 1;
  r.device_id = "ab";
  r.device_name = "";
  r.ios_cert_der_b64 = "Zg==";
  r.mac_uuid = "m";
  r.sent_at_unix_ms = -2;
  const Bytes expected = {
      0,    0,    0,    1,                              // version
      0,    0,    0,    2,    'a',  'b',                // device_id
      0,    0,    0,    0,                              // device_name
      0,    0,    0,    4,    'Z',  'g',  '=',  '=',    // certificate text as sent
      0,    0,    0,    1,    'm',                      // mac_uuid
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};  // sent_at
  EXPECT_EQ(pair_auth_message(r), expected);
}

TEST(PairMessages, RequestReading) {
  // Has no braces and no sent_at_unix_ms, so that each case can supply, repeat or omit fields.
  const std::string base =
      R"("version":1,"device_id":"d","device_name":"n","ios_cert_der_b64":"Zg==",)"
      R"("mac_uuid":"u","auth_tag_b64":"t")";
  auto ok = parse_pair_request("{" + base + R"(,"sent_at_unix_ms":-9223372036854775808,"x":[1]} )");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->sent_at_unix_ms, INT64_MIN);
  EXPECT_EQ(ok->device_id, "d");

  const struct {
    std::string body;
    std::string error;
  } bad[] = {
      {"{" + base + R"(,"sent_at_unix_ms":1,"device_id":"e"})", "duplicate field `device_id`"},
      {"{" + base + "}", "missing field `sent_at_unix_ms`"},
      {"{" + base + R"(,"sent_at_unix_ms":9223372036854775808})", ""},
      {"{" + base + R"(,"sent_at_unix_ms":1.5})", ""},
      {R"({"version":4294967296,)" + base.substr(base.find("\"device_id")) +
           R"(,"sent_at_unix_ms":1})",
       ""},
      {R"({"version":-1,)" + base.substr(base.find("\"device_id")) + R"(,"sent_at_unix_ms":1})",
       ""},
      {"{" + base + R"(,"sent_at_unix_ms":1}{})", ""},
      {"null", ""},
  };
  // An empty expected error means that only the refusal matters, not its wording.
  for (const auto& c : bad) {
    auto r = parse_pair_request(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(PairMessages, ErrorReplyHasExactlyFourKeysInOrder) {
  EXPECT_EQ(PairResponse::failure("u-1", "mac_uuid mismatch").to_json(),
            R"({"version":1,"ok":false,"mac_uuid":"u-1","error":"mac_uuid mismatch"})");
}

}  // namespace
}  // namespace vt
