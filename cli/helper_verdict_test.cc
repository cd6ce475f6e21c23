#include "cli/helper_verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vt::cli {
namespace {

using Mark = HelperVerdict::Mark;

constexpr uint32_t kMe = 1000;
const std::string kProgram = "/usr/local/sbin/vellumtide-helper";
const std::string kFix =
    "installed but not running \u2014 run: sudo systemctl enable --now vellumtide-helper.service";

service::HelperHealth unit(bool active, std::vector<uint32_t> uids = {kMe}) {
  service::HelperHealth h;
  h.checked = true;
  h.active = active;
  h.allowed_uids = std::move(uids);
  return h;
}

TEST(HelperVerdict, FollowsWhatTheHelperDidForTheAgent) {
  const service::HelperInstall installed{true, kProgram};
  const service::HelperInstall absent{};
  const HelperStatus answered{true, std::nullopt};
  const HelperStatus refused{true, "/etc/hosts is a symbolic link; refusing to use it"};
  const HelperStatus silent{false, "connection refused"};
  service::HelperHealth no_systemctl;
  no_systemctl.checked = true;
  no_systemctl.failure = "systemctl is-active failed: failed to start systemctl";
  no_systemctl.allowed_uids = {kMe};

  struct Case {
    const char* name;
    service::HelperInstall install;
    service::HelperHealth health;
    std::optional<HelperStatus> agent_view;
    uint32_t me;
    Mark mark;
    std::string text;
  };
  const Case cases[] = {
      // A helper that serves the agent while its unit is stopped (started by
      // hand, or a sandbox's).
      {"answers, unit inactive", installed, unit(false), answered, kMe, Mark::kTick, kProgram},
      {"answers, no unit at all", absent, {}, answered, kMe, Mark::kTick, "answering the agent"},
      {"answers, no systemctl", installed, no_systemctl, answered, kMe, Mark::kTick, kProgram},
      // Running, yet no block ever lands.
      {"refuses, unit active", installed, unit(true), refused, kMe, Mark::kCross,
       "helper refused: /etc/hosts is a symbolic link; refusing to use it"},
      {"refuses, no unit",
       absent,
       {},
       refused,
       kMe,
       Mark::kCross,
       "helper refused: /etc/hosts is a symbolic link; refusing to use it"},
      {"refusal text is cleaned", installed, unit(true), HelperStatus{true, "bad\x1b[2Jline\n"},
       kMe, Mark::kCross, "helper refused: bad\uFFFD[2Jline\uFFFD"},
      // Not answering: the unit decides, as without an agent.
      {"silent, unit inactive", installed, unit(false), silent, kMe, Mark::kCross, kFix},
      {"silent, unit active", installed, unit(true), silent, kMe, Mark::kTick, kProgram},
      {"silent, not installed",
       absent,
       {},
       silent,
       kMe,
       Mark::kDot,
       "not installed \u2014 iOS shields handle blocking"},
      {"no agent, unit inactive", installed, unit(false), std::nullopt, kMe, Mark::kCross, kFix},
      {"no agent, unit active", installed, unit(true), std::nullopt, kMe, Mark::kTick, kProgram},
      {"no agent, no systemctl", installed, no_systemctl, std::nullopt, kMe, Mark::kCross,
       "systemctl is-active failed: failed to start systemctl"},
      {"no agent, launchd", installed, {}, std::nullopt, kMe, Mark::kTick, kProgram},
      {"no agent, not installed",
       absent,
       {},
       std::nullopt,
       kMe,
       Mark::kDot,
       "not installed \u2014 iOS shields handle blocking"},
      // A unit for other users is said first, whatever the agent saw.
      {"other user, answers", installed, unit(true, {1001, 1002}), answered, kMe, Mark::kCross,
       "installed for uid 1001, 1002, not for you (uid 1000) \u2014 see README"},
      {"root alone, refuses", installed, unit(true, {}), refused, kMe, Mark::kCross,
       "installed for uid 0, not for you (uid 1000) \u2014 see README"},
      {"root is always served", installed, unit(false, {}), answered, 0, Mark::kTick, kProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HelperVerdict v = helper_verdict(c.install, c.health, c.agent_view, c.me);
    EXPECT_EQ(v.mark, c.mark);
    EXPECT_EQ(v.text, c.text);
  }
}

}  // namespace
}  // namespace vt::cli
