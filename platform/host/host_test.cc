/*
 * Checks host_name() against a direct gethostname call in the same process, and that it is not
 * empty.
 */
#include "platform/host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vt::host {
namespace {

TEST(HostTest, HostNameMatchesTheKernels) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  ASSERT_TRUE(host_name().has_value());
  EXPECT_EQ(*host_name(), buf);
  EXPECT_FALSE(host_name()->empty());
}

}  // namespace
}  // namespace vt::host
