// Numbers beyond what a double holds are refused by both readers instead of
// turning into infinity (which a reply's `data` would then write as null).
#include <gtest/gtest.h>

#include <string>

#include "common/protocol/messages.h"

namespace vt {
namespace {

// 400 digits go far past the largest double, which is about 1.8e308.
const std::string kHugeInteger(400, '9');

TEST(NumberRange, HugeNumbersAreOutOfRange) {
  // The fourth body has a negative exponent yet is still too large: 1 with 500 zeros times 1e-100
  // is 1e400. The last one has an exponent that itself overflows the usual integer types.
  const std::string bodies[] = {
      R"({"ok":true,"data":)" + kHugeInteger + "}",
      R"({"ok":true,"data":[-)" + kHugeInteger + "]}",
      R"({"ok":true,"data":1e400})",
      R"({"ok":true,"data":1)" + std::string(500, '0') + "e-100}",
      R"({"ok":true,"data":0.001e99999999999999999999})",
  };
  for (const auto& body : bodies) {
    auto reply = deserialize_ipc_response(body);
    ASSERT_FALSE(reply.ok()) << body;
    EXPECT_EQ(reply.error().message().rfind("number out of range at line 1 column ", 0), 0u)
        << reply.error().message();
  }
  auto request = parse_cli_request(R"({"cmd":"pause","duration_secs":)" + kHugeInteger + "}");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message().rfind("number out of range", 0), 0u)
      << request.error().message();
}

TEST(NumberRange, LargeFiniteAndTinyNumbersRoundTrip) {
  // The first number exceeds uint64_t and the second body is one below the lowest int64_t, so
  // neither fits a 64-bit integer, yet both are finite as doubles.
  const std::string bodies[] = {
      R"({"ok":true,"data":[99999999999999999999,1e300,-0.5]})",
      R"({"ok":true,"data":-9223372036854775809})",
      // Underflow reads as zero.
      R"({"ok":true,"data":[1e-400,-0.)" + std::string(400, '0') + "1,12e-99999999999999999999]}",
  };
  for (const auto& body : bodies) {
    auto reply = deserialize_ipc_response(body);
    ASSERT_TRUE(reply.ok()) << body << ": " << reply.error().message();
    // Reading the written text again must give an equal reply, so the writer has to print enough
    // digits to restore each double.
    auto again = deserialize_ipc_response(reply->to_json());
    ASSERT_TRUE(again.ok()) << reply->to_json();
    EXPECT_EQ(*again, *reply) << reply->to_json();
  }
}

}  // namespace
}  // namespace vt
