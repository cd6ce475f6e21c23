/*
 * Checks encoding and decoding against fixed pairs of plain and encoded text, then checks that
 * near misses of the padded form are refused.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    const char* plain;
    const char* padded;
    const char* unpadded;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.padded);
    EXPECT_EQ(base64_encode_unpadded(bytes(c.plain)), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded), bytes(c.plain)) << c.padded;
  }
  // These bytes split into the indexes 62, 63, 62, 63, covering the last two alphabet characters
  // and bytes above 0x7F.
  const std::vector<uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, RefusesAnythingButTheCanonicalPaddedForm) {
  // "Zh==" and "Zm9=" have valid characters and length but leftover bits that are not zero;
  // "Zg==Zg==" has padding in the middle.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm9v\n", "Zm 9", "Zm9-",
                          "=Zm9", "Zg==Zg==", "Z=g="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vt
