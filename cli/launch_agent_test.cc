/*
 * Exercises template lookup and service-file rendering on real files in a temporary directory, for
 * both the launchd and the systemd service. Tests that go through render_service_file point HOME
 * into that directory first, because the function takes the home folder from the environment. The
 * tests of the shipped templates call render directly instead and pass the home path as an
 * argument, so they write nothing.
 */
#include "cli/launch_agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"
#include "platform/service/launchd.h"
#include "platform/service/systemd_user.h"

namespace vt::cli {
namespace {

namespace sfs = std::filesystem;

class LaunchAgentTest : public ::testing::Test {
 protected:
  static void write(const std::string& path, const std::string& text) {
    testing::write_file(path, text);
  }
  static std::string read(const std::string& path) { return testing::read_file(path); }

  // Has to stay declared before root_, which is initialised from it.
  testing::TempDir dir_;
  const std::string root_ = dir_.path();
  // Tests point HOME elsewhere; it is put back afterwards.
  testing::ScopedEnv home_env_{"HOME"};
  const std::unique_ptr<service::AgentService> launchd_ = service::make_launchd_service();
  const std::unique_ptr<service::AgentService> systemd_ = service::make_systemd_user_service();
};

TEST_F(LaunchAgentTest, TemplateSearchOrder) {
  for (const char* name : {"com.vellumtide.agent.plist", "vellumtided.service"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    const std::string tool_dir = root_ + "/" + n + "/a/b/bin";
    // The folder must exist even while it is empty: the system resolves bin/../distribution by way
    // of bin.
    sfs::create_directories(tool_dir);
    auto missing = find_service_template(tool_dir, n);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "could not find " + n +
                                             " template; looked in: " + tool_dir + "/" + n + ", " +
                                             tool_dir + "/../distribution/" + n + ", " + tool_dir +
                                             "/../../distribution/" + n);

    // Templates are added from the last place searched to the first, so each new one has to win
    // over those already there. From a/b/bin, ../../distribution is a/distribution and
    // ../distribution is a/b/distribution.
    write(root_ + "/" + n + "/a/distribution/" + n, "third");
    EXPECT_EQ(*find_service_template(tool_dir, n), tool_dir + "/../../distribution/" + n);
    write(root_ + "/" + n + "/a/b/distribution/" + n, "second");
    EXPECT_EQ(*find_service_template(tool_dir, n), tool_dir + "/../distribution/" + n);
    write(tool_dir + "/" + n, "first");
    EXPECT_EQ(*find_service_template(tool_dir, n), tool_dir + "/" + n);
  }
}

TEST_F(LaunchAgentTest, RenderWritesTheFileAndCreatesFolders) {
  const std::string home = root_ + "/home";
  setenv("HOME", home.c_str(), 1);
  // `word` is the service's own name for its file, which render_service_file puts into its error
  // messages.
  struct Case {
    const service::AgentService& service;
    std::string path;
    std::string word;
  } cases[] = {
      {*launchd_, home + "/Library/LaunchAgents/com.vellumtide.agent.plist", "plist"},
      {*systemd_, home + "/.config/systemd/user/vellumtided.service", "unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.service.definition_path(home), c.path);
    // One line of plain text serves both services: the placeholders are filled in without the
    // template having to be a real plist or unit.
    write(root_ + "/t", "P=__VELLUMTIDED_PATH__ H=__HOME__");
    ASSERT_TRUE(render_service_file(c.service, root_ + "/t", c.path, "/bin/vellumtided").ok());
    EXPECT_EQ(read(c.path).substr(0, 2), "P=");
    // Matches from the end of the agent path on, which leaves open how a service writes the part
    // before it.
    EXPECT_NE(read(c.path).find("vellumtided H=" + home), std::string::npos);
    EXPECT_TRUE(sfs::is_directory(home + "/Library/Logs/VellumTide"));
    // Rendering again replaces the file.
    write(root_ + "/t", "again");
    ASSERT_TRUE(render_service_file(c.service, root_ + "/t", c.path, "/bin/vellumtided").ok());
    EXPECT_EQ(read(c.path), "again");

    auto no_template = render_service_file(c.service, root_ + "/none", c.path, "x");
    ASSERT_FALSE(no_template.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test; the system's
    // own wording after the colon is left open.
    EXPECT_EQ(no_template.error().message().rfind(
                  "reading " + c.word + " template " + root_ + "/none: ", 0),
              0u);
    // The file's folder is a file: the system error of creating it.
    write(root_ + "/blocker", "");
    // The template still holds "again", so reading and rendering succeed and the failure has to
    // come from the file system steps after them.
    EXPECT_FALSE(render_service_file(c.service, root_ + "/t", root_ + "/blocker/x", "x").ok());
    sfs::remove(root_ + "/blocker");
  }
}

TEST_F(LaunchAgentTest, UnitThatCannotHoldHomeIsNotWritten) {
  // A double quote in the home path is what the systemd service refuses to put into a unit.
  const std::string home = root_ + "/a\"b";
  setenv("HOME", home.c_str(), 1);
  write(root_ + "/t", "H=__HOME__");
  const std::string path = root_ + "/unit/vellumtided.service";
  auto refused = render_service_file(*systemd_, root_ + "/t", path, "/bin/vellumtided");
  ASSERT_FALSE(refused.ok());
  // The prefix up to the path is added by render_service_file; "HOME holds" begins the message of
  // the service's render.
  EXPECT_EQ(refused.error().message().rfind("rendering unit " + path + ": HOME holds", 0), 0u)
      << refused.error().message();
  EXPECT_FALSE(sfs::exists(path));
}

// Reads a template from the source tree, whose root the build supplies as VT_SOURCE_DIR. A file
// that cannot be opened gives an empty string here, not an error.
std::string shipped(const std::string& name) {
  std::ifstream in(std::string(VT_SOURCE_DIR) + "/distribution/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(LaunchAgentTest, ShippedPlistRendersToAValidJobDefinition) {
  // The home path has an ampersand because XML needs it escaped: a&b must come out as a&amp;b in
  // the log path below.
  const std::string out = *launchd_->render(shipped("com.vellumtide.agent.plist"),
                                            "/usr/local/bin/vellumtided", "/Users/a&b");
  // No double underscore left means that each __NAME__ placeholder was filled in. This works only
  // while the paths passed in have none themselves.
  EXPECT_EQ(out.find("__"), std::string::npos);
  EXPECT_NE(out.find("<string>com.vellumtide.agent</string>"), std::string::npos);
  EXPECT_NE(out.find("<string>/usr/local/bin/vellumtided</string>"), std::string::npos);
  // The match includes the line break and the four-space indent, so changing the template's layout
  // breaks it. The folder is the one agent_log_dir builds from HOME.
  EXPECT_NE(out.find("<key>StandardOutPath</key>\n    <string>/Users/a&amp;b/Library/Logs/"
                     "VellumTide/agent.log</string>"),
            std::string::npos);
}

TEST_F(LaunchAgentTest, ShippedUnitRunsTheAgentAndAppendsToItsLog) {
  const std::string out = *systemd_->render(shipped("vellumtided.service"),
                                            "/home/ann/.local/bin/vellumtided", "/home/ann");
  EXPECT_EQ(out.find("__"), std::string::npos);
  // The line breaks at both ends make each entry match a whole line, so a commented-out or longer
  // setting does not count.
  for (const char* line : {
           "\nExecStart=\"/home/ann/.local/bin/vellumtided\"\n",
           "\nEnvironment=\"HOME=/home/ann\"\n",
           "\nStandardOutput=append:/home/ann/Library/Logs/VellumTide/agent.log\n",
           "\nStandardError=append:/home/ann/Library/Logs/VellumTide/agent.log\n",
           "\nWantedBy=default.target\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // Reads the program back from the ExecStart line, without the quotes that surround it there.
  EXPECT_EQ(service::unit_exec_program(out), "/home/ann/.local/bin/vellumtided");
}

}  // namespace
}  // namespace vt::cli
