#include "cli/launch_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace vt::cli {
namespace {

namespace sfs = std::filesystem;

class LaunchAgentTest : public ::testing::Test {
 protected:
  static void write(const std::string& path, const std::string& text) {
    testing::write_file(path, text);
  }
  static std::string read(const std::string& path) { return testing::read_file(path); }

  testing::TempDir dir_;
  const std::string root_ = dir_.path();
  // Tests point HOME elsewhere; it is put back afterwards.
  testing::ScopedEnv home_env_{"HOME"};
};

TEST_F(LaunchAgentTest, TemplateSearchOrder) {
  const std::string tool_dir = root_ + "/a/b/bin";
  sfs::create_directories(tool_dir);
  auto missing = find_plist_template(tool_dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "could not find com.vellumtide.agent.plist template; looked in: " + tool_dir +
                "/com.vellumtide.agent.plist, " + tool_dir +
                "/../distribution/com.vellumtide.agent.plist, " + tool_dir +
                "/../../distribution/com.vellumtide.agent.plist");

  write(root_ + "/a/distribution/com.vellumtide.agent.plist", "third");
  EXPECT_EQ(*find_plist_template(tool_dir),
            tool_dir + "/../../distribution/com.vellumtide.agent.plist");
  write(root_ + "/a/b/distribution/com.vellumtide.agent.plist", "second");
  EXPECT_EQ(*find_plist_template(tool_dir),
            tool_dir + "/../distribution/com.vellumtide.agent.plist");
  write(tool_dir + "/com.vellumtide.agent.plist", "first");
  EXPECT_EQ(*find_plist_template(tool_dir), tool_dir + "/com.vellumtide.agent.plist");
}

TEST_F(LaunchAgentTest, RenderReplacesEveryPlaceholderEscaped) {
  const std::string tmpl = "<a>__VELLUMTIDED_PATH__</a><h>__HOME__</h><l>__HOME__/x</l>";
  EXPECT_EQ(render_plist_text(tmpl, "/opt/bin/vellumtided", "/Users/ann"),
            "<a>/opt/bin/vellumtided</a><h>/Users/ann</h><l>/Users/ann/x</l>");
  EXPECT_EQ(render_plist_text(tmpl, "/tmp/a&b/<vellumtided>", "/home/o'neil \"x\""),
            "<a>/tmp/a&amp;b/&lt;vellumtided&gt;</a><h>/home/o&apos;neil &quot;x&quot;</h>"
            "<l>/home/o&apos;neil &quot;x&quot;/x</l>");
  // A path that is not UTF-8 becomes empty text; so does an unset HOME.
  EXPECT_EQ(render_plist_text(tmpl, "/bad\xff", ""), "<a></a><h></h><l>/x</l>");
}

TEST_F(LaunchAgentTest, RenderWritesPlistAndCreatesFolders) {
  const std::string home = root_ + "/home";
  setenv("HOME", home.c_str(), 1);
  write(root_ + "/t.plist", "P=__VELLUMTIDED_PATH__ H=__HOME__");
  const std::string plist = home + "/Library/LaunchAgents/com.vellumtide.agent.plist";
  ASSERT_TRUE(render_launch_agent_plist(root_ + "/t.plist", plist, "/bin/vellumtided").ok());
  EXPECT_EQ(read(plist), "P=/bin/vellumtided H=" + home);
  EXPECT_TRUE(sfs::is_directory(home + "/Library/Logs/VellumTide"));
  // Rendering again replaces the file.
  write(root_ + "/t.plist", "again");
  ASSERT_TRUE(render_launch_agent_plist(root_ + "/t.plist", plist, "/bin/vellumtided").ok());
  EXPECT_EQ(read(plist), "again");

  auto no_template = render_launch_agent_plist(root_ + "/none.plist", plist, "x");
  ASSERT_FALSE(no_template.ok());
  EXPECT_EQ(
      no_template.error().message().rfind("reading plist template " + root_ + "/none.plist: ", 0),
      0u);
  // The plist path's folder is a file: the system error of creating it.
  write(root_ + "/blocker", "");
  auto blocked = render_launch_agent_plist(root_ + "/t.plist", root_ + "/blocker/x.plist", "x");
  EXPECT_FALSE(blocked.ok());
}

TEST_F(LaunchAgentTest, ServiceTargetUsesRealUid) {
  EXPECT_EQ(launchd_domain(), "gui/" + std::to_string(getuid()));
  EXPECT_EQ(launchd_service_target(), "gui/" + std::to_string(getuid()) + "/com.vellumtide.agent");
}

TEST_F(LaunchAgentTest, ShippedTemplateRendersToAValidJobDefinition) {
  const std::string home = "/Users/a&b";
  setenv("HOME", home.c_str(), 1);
  std::ifstream in(std::string(VT_SOURCE_DIR) + "/distribution/com.vellumtide.agent.plist");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string out = render_plist_text(ss.str(), "/usr/local/bin/vellumtided", home);
  EXPECT_EQ(out.find("__"), std::string::npos);
  EXPECT_NE(out.find("<string>com.vellumtide.agent</string>"), std::string::npos);
  EXPECT_NE(out.find("<string>/usr/local/bin/vellumtided</string>"), std::string::npos);
  EXPECT_NE(out.find("<key>StandardOutPath</key>\n    <string>/Users/a&amp;b/Library/Logs/"
                     "VellumTide/agent.log</string>"),
            std::string::npos);
}

}  // namespace
}  // namespace vt::cli
