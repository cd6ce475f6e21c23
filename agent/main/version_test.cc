// The programs define their version in several places; each must be the
// version the project declares (the one packaging and the tests use).
#include <gtest/gtest.h>

#include <string_view>

#include "agent/main/agent_main.h"
#include "cli/output.h"
#include "common/version.h"

namespace vt {
namespace {

TEST(Version, EveryDefinitionIsTheProjectVersion) {
  constexpr std::string_view project = VT_PROJECT_VERSION;
  EXPECT_EQ(std::string_view(kAgentVersion), project);
  EXPECT_EQ(AGENT_VERSION, project);
  EXPECT_EQ(cli::kVersion, project);
}

}  // namespace
}  // namespace vt
