/*
 * Checks version_at_least on pairs with missing, malformed and surplus parts.
 */
#include "common/version.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(VersionAtLeastTest, ComparesPartsNumerically) {
  // "v9.1.20" reads as 0.1.20 and "0.1.21-beta" as 0.1.0, so 0.1.20 reaches both; a fourth part is
  // ignored.
  const struct {
    const char* a;
    const char* b;
    bool at_least;
  } cases[] = {
      {"0.1.20", "0.1.20", true},   {"0.1.20", "0.1.21", false}, {"0.1.20", "0.1", true},
      {"0.1.20", "0.1.9", true},    {"0.1.20", "0.2", false},    {"0.1.20", "v9.1.20", true},
      {"0.1.20", "1", false},       {"0.1.20", "", true},        {"0.1.20", "0.1.21-beta", true},
      {"0.1.20", "0.1.20.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_at_least(c.a, c.b), c.at_least) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace vt
