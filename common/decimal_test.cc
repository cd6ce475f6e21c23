/*
 * Runs lists of texts through both decimal parsers and compares the optional results, printing the
 * text of a row that fails.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace vt {
namespace {

TEST(DecimalTest, SignedSixtyFourBit) {
  // Both limits and the first value beyond each show that the overflow check is exact for either
  // sign.
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64_decimal(c.text), c.value) << c.text;
}

TEST(DecimalTest, UnsignedThirtyTwoBit) {
  // The long run of nines exceeds even 64 bits, so the parser must give up early. "-1" fails
  // because only a plus sign is accepted.
  const struct {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"+30", 30u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"30s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32_decimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace vt
