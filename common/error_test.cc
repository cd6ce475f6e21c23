/*
 * Checks that nested context() calls keep the outermost message first in both renderings, and that
 * VT_TRY and value_or() react to a failed Result.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Status twice(int v) {
  VT_TRY(parse_positive(v));
  // twice(1) passes the first check and fails here, because 1 - 1 is 0, which parse_positive()
  // refuses.
  VT_TRY(parse_positive(v - 1));
  return ok_status();
}

TEST(ErrorTest, ContextBuildsChainOutermostFirst) {
  Error e = Error("disk full").context("writing file").context("saving state");
  EXPECT_EQ(e.message(), "saving state");
  EXPECT_EQ(e.chain(), "saving state: writing file: disk full");
  EXPECT_EQ(e.report(), "saving state\n\nCaused by:\n    writing file\n    disk full");
  EXPECT_EQ(Error("plain").report(), "plain");
}

TEST(ErrorTest, TryPropagatesFirstFailure) {
  EXPECT_TRUE(twice(5).ok());
  EXPECT_EQ(twice(1).error().message(), "not positive");
  EXPECT_EQ(parse_positive(3).value(), 3);
  EXPECT_EQ(parse_positive(-3).value_or(7), 7);
}

}  // namespace
}  // namespace vt
