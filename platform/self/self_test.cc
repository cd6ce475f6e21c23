/*
 * Checks the executable's path and the mask reading against the live test process.
 */
#include "platform/self/self.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace vt::self {
namespace {

TEST(SelfTest, ExecutablePathNamesThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path->front(), '/');
  EXPECT_NE(path->find("vt_platform_self_tests"), std::string::npos) << *path;
}

TEST(SelfTest, FileCreationMaskFollowsUmaskAndLeavesItUnchanged) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    // umask returns the mask it replaces, so one call sets the trial value and saves the old one,
    // and the later call restores it while revealing what was in force.
    mode_t before = ::umask(mask);
    EXPECT_EQ(file_creation_mask(), static_cast<unsigned>(mask));
    EXPECT_EQ(::umask(before), mask);  // still set to `mask` after the read
  }
}

}  // namespace
}  // namespace vt::self
