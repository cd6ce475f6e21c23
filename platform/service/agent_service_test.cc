/*
 * Checks how the launchd and systemd implementations build their paths, fill their templates and
 * find an installed helper. Tests that need an implementation build it through its factory, except
 * the manager choice, which goes through agent_service(). No service is loaded or started: the
 * checks stay with text, paths and files in a temporary directory. The helper lookups are steered
 * by environment variables, so the order of file writes and variable changes within a test
 * matters.
 */
#include "platform/service/agent_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/testing/temp_dir.h"
#include "platform/service/launchd.h"
#include "platform/service/systemd_user.h"

namespace vt::service {
namespace {

TEST(ServiceManager, ChosenByTheBuildOrTheEnvironment) {
  testing::ScopedEnv env("VELLUMTIDE_SERVICE_MANAGER", std::nullopt);
#ifdef __APPLE__
  EXPECT_EQ(current_manager(), Manager::kLaunchd);
#else
  EXPECT_EQ(current_manager(), Manager::kSystemd);
#endif
  ::setenv("VELLUMTIDE_SERVICE_MANAGER", "launchd", 1);
  // Two different labels within one process show that the manager is chosen again after the
  // variable changes, not fixed by an earlier call.
  EXPECT_EQ(agent_service()->names().label, "com.vellumtide.agent");
  ::setenv("VELLUMTIDE_SERVICE_MANAGER", "systemd", 1);
  EXPECT_EQ(agent_service()->names().label, "vellumtided.service");
}

TEST(ServiceFiles, PathsUnderHome) {
  auto launchd = make_launchd_service();
  auto systemd = make_systemd_user_service();
  EXPECT_EQ(launchd->definition_path("/home/u"),
            "/home/u/Library/LaunchAgents/com.vellumtide.agent.plist");
  // An empty home gives a relative path, without a leading slash.
  EXPECT_EQ(launchd->definition_path(""), "Library/LaunchAgents/com.vellumtide.agent.plist");
  EXPECT_EQ(systemd->definition_path("/home/u"),
            "/home/u/.config/systemd/user/vellumtided.service");
  EXPECT_EQ(systemd->definition_path(""), ".config/systemd/user/vellumtided.service");
}

TEST(Launchd, ServiceTargetUsesRealUid) {
  EXPECT_EQ(launchd_domain(), "gui/" + std::to_string(getuid()));
  EXPECT_EQ(launchd_service_target(), "gui/" + std::to_string(getuid()) + "/com.vellumtide.agent");
}

TEST(Launchd, RenderReplacesEveryPlaceholderEscaped) {
  auto launchd = make_launchd_service();
  // __HOME__ stands twice, so replacing only its first occurrence would fail here.
  const std::string tmpl = "<a>__VELLUMTIDED_PATH__</a><h>__HOME__</h><l>__HOME__/x</l>";
  EXPECT_EQ(*launchd->render(tmpl, "/opt/bin/vellumtided", "/Users/ann"),
            "<a>/opt/bin/vellumtided</a><h>/Users/ann</h><l>/Users/ann/x</l>");
  // Both values carry markup characters; a bare & or < would break the plist as XML.
  EXPECT_EQ(*launchd->render(tmpl, "/tmp/a&b/<vellumtided>", "/home/o'neil \"x\""),
            "<a>/tmp/a&amp;b/&lt;vellumtided&gt;</a><h>/home/o&apos;neil &quot;x&quot;</h>"
            "<l>/home/o&apos;neil &quot;x&quot;/x</l>");
  // A path that is not UTF-8 becomes empty text; so does an unset HOME.
  EXPECT_EQ(*launchd->render(tmpl, "/bad\xff", ""), "<a></a><h></h><l>/x</l>");
}

TEST(Systemd, RenderWritesValuesAsTheUnitReadsThem) {
  auto systemd = make_systemd_user_service();
  const std::string tmpl =
      "ExecStart=\"__VELLUMTIDED_PATH__\"\nE=\"HOME=__HOME__\"\nO=__HOME__/l\n";
  EXPECT_EQ(*systemd->render(tmpl, "/opt/bin/vellumtided", "/home/ann"),
            "ExecStart=\"/opt/bin/vellumtided\"\nE=\"HOME=/home/ann\"\nO=/home/ann/l\n");
  // Specifiers, variables, quotes and backslashes stay literal.
  EXPECT_EQ(*systemd->render(tmpl, "/o p/100%/$HOME/\"q\"\\vellumtided", "/home/a %b $c"),
            "ExecStart=\"/o p/100%%/$$HOME/\\\"q\\\"\\\\vellumtided\"\n"
            "E=\"HOME=/home/a %%b $c\"\nO=/home/a %%b $c/l\n");
  EXPECT_EQ(*systemd->render(tmpl, "/bad\xff", ""), "ExecStart=\"\"\nE=\"HOME=\"\nO=/l\n");

  // These values are refused rather than escaped. A newline would end the ExecStart= line and let
  // the rest be read as a setting of its own; a quote or backslash in HOME cannot be written one
  // way for both the quoted and the unquoted place.
  struct Refused {
    std::string agent_path, home, why;
  } refused[] = {
      {"/a\nExecStartPre=/bin/evil", "/home/a", "the agent's path holds a control character"},
      {"/a", "/home/a\nExecStartPre=/bin/evil", "HOME holds a control character"},
      {"/a", "/home/a\"b", "HOME holds a control character, a double quote or a backslash"},
      {"/a", "/home/a\\b", "HOME holds"},
  };
  for (const Refused& r : refused) {
    auto out = systemd->render(tmpl, r.agent_path, r.home);
    // Stops at a row that renders, because the next line reads the error.
    ASSERT_FALSE(out.ok()) << r.home;
    // rfind from position 0 matches only at the start, so a row may give just the first words of
    // the message.
    EXPECT_EQ(out.error().message().rfind(r.why, 0), 0u) << out.error().message();
  }
}

TEST(Systemd, ExecProgramOfAUnit) {
  // The rows cover spaces around the key, prefixes, quotes, a comment and a second ExecStart=
  // line, which is ignored. "%%%%h" becomes "%%h", since each pair collapses once. A line with
  // nothing after its prefixes gives no program.
  const struct {
    const char* unit;
    std::optional<std::string> program;
  } cases[] = {
      {"[Service]\nExecStart=/usr/sbin/h --allow-uid 1000\n", "/usr/sbin/h"},
      {"ExecStart = \t/a/b\n", "/a/b"},
      {"ExecStart=-@/a/b argv0\n", "/a/b"},
      {"ExecStart=\"/with space/h\" --x\n", "/with space/h"},
      {"ExecStart=\"/p/100%%/%%%%h/h\" --x\n", "/p/100%/%%h/h"},
      {"# ExecStart=/commented\nExecStartPre=/pre\nExecStart=/real\nExecStart=/second\n", "/real"},
      {"ExecStart=\n", std::nullopt},
      {"ExecStart=-\n", std::nullopt},
      {"[Service]\nUser=root\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_exec_program(c.unit), c.program) << c.unit;
}

TEST(Systemd, HelperInstalledNeedsItsUnitAndItsProgram) {
  testing::TempDir dir;
  const std::string unit = dir.file("vellumtide-helper.service");
  const std::string program = dir.file("vellumtide-helper");
  testing::ScopedEnv unit_env("VELLUMTIDE_HELPER_UNIT", unit);
  testing::ScopedEnv program_env("VELLUMTIDE_HELPER_PROGRAM", std::nullopt);
  auto systemd = make_systemd_user_service();

  EXPECT_EQ(helper_unit_path(), unit);
  EXPECT_FALSE(systemd->helper_registered());  // neither
  testing::write_file(program, "");
  EXPECT_FALSE(systemd->helper_registered());  // the program without its unit
  // The argument after the path must be cut off, or the lookup would test for a file whose name
  // includes it.
  testing::write_file(unit, "[Service]\nExecStart=" + program + " --allow-uid 1000\n");
  EXPECT_TRUE(systemd->helper_registered());
  EXPECT_EQ(systemd->helper_program().program, program);
  EXPECT_TRUE(systemd->helper_program().installed);
  std::filesystem::remove(program);
  EXPECT_FALSE(systemd->helper_registered());  // the unit names a missing program
  EXPECT_EQ(systemd->helper_program().program, program);

  // VELLUMTIDE_HELPER_PROGRAM names the program instead of the unit.
  ::setenv("VELLUMTIDE_HELPER_PROGRAM", unit.c_str(), 1);
  // The program was removed above, so this holds only if the variable wins over the unit's
  // ExecStart= line; the unit file doubles as a program that exists.
  EXPECT_TRUE(systemd->helper_registered());
  EXPECT_EQ(systemd->helper_program().program, unit);
}

TEST(Systemd, HelperUnitDefaultPath) {
  testing::ScopedEnv unit_env("VELLUMTIDE_HELPER_UNIT", std::nullopt);
  EXPECT_EQ(helper_unit_path(), "/etc/systemd/system/vellumtide-helper.service");
}

TEST(Launchd, HelperFiles) {
  testing::TempDir dir;
  testing::ScopedEnv plist_env("VELLUMTIDE_HELPER_PLIST", dir.file("helper.plist"));
  testing::ScopedEnv program_env("VELLUMTIDE_HELPER_PROGRAM", dir.file("helper"));
  auto launchd = make_launchd_service();
  // Unlike on the systemd side, registration depends on the plist alone and the program is looked
  // up separately, so either can exist without the other. Empty files are enough, since only
  // existence is tested.
  EXPECT_FALSE(launchd->helper_registered());
  EXPECT_FALSE(launchd->helper_program().installed);
  testing::write_file(dir.file("helper.plist"), "");
  EXPECT_TRUE(launchd->helper_registered());
  EXPECT_FALSE(launchd->helper_program().installed);
  testing::write_file(dir.file("helper"), "");
  EXPECT_EQ(launchd->helper_program().program, dir.file("helper"));
  EXPECT_TRUE(launchd->helper_program().installed);
}

}  // namespace
}  // namespace vt::service
