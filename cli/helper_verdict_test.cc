/*
 * Runs helper_verdict over a table of install state, unit health, the agent's last word, present
 * reachability and user id, and compares both the mark and the exact text. The inputs are plain
 * values, so no service manager, socket or agent takes part. Rows are grouped by which input
 * should win, which makes the table a record of the order in which helper_verdict weighs them.
 */
#include "cli/helper_verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vt::cli {
namespace {

using Mark = HelperVerdict::Mark;

// Must not be 0: root skips the check for a unit written for other users. It is also the id that
// unit() allows by default, so rows fail that check only when they ask to.
constexpr uint32_t kMe = 1000;
const std::string kProgram = "/usr/local/sbin/vellumtide-helper";
// Unit name and command are spelled out here rather than built from service::kHelperUnitName, so
// renaming the unit makes these rows fail.
const std::string kFix =
    "installed but not running \u2014 run: sudo systemctl enable --now vellumtide-helper.service";

// Health as a service manager that can be queried would give it. Passing an empty `uids` describes
// a unit that names nobody, which the verdict words as uid 0.
service::HelperHealth unit(bool active, std::vector<uint32_t> uids = {kMe}) {
  service::HelperHealth h;
  // Without this an installed helper counts as started on demand, and its unit state and allowed
  // users would be ignored.
  h.checked = true;
  h.active = active;
  h.allowed_uids = std::move(uids);
  return h;
}

TEST(HelperVerdict, FollowsWhatTheHelperDoesNowAndDidForTheAgent) {
  const service::HelperInstall installed{true, kProgram};
  const service::HelperInstall absent{};
  const HelperStatus answered{true, std::nullopt};
  // A refusal is still an answer: the first member is true and the text says why the helper would
  // not act.
  const HelperStatus refused{true, "/etc/hosts is a symbolic link; refusing to use it"};
  // With the first member false the verdict treats the agent as having heard nothing, so
  // "connection refused" should appear in no expected text.
  const HelperStatus silent{false, "connection refused"};
  // The state of the unit could not be asked for. The failure text is tested before `active`, so
  // it is shown instead of the advice to enable the unit.
  service::HelperHealth no_systemctl;
  no_systemctl.checked = true;
  no_systemctl.failure = "systemctl is-active failed: failed to start systemctl";
  // Needed so that the check for other users does not answer first.
  no_systemctl.allowed_uids = {kMe};
  // Whether a helper accepts a connection now.
  const Status up = ok_status();
  // The message of this error is what the verdict repeats after "not answering: ".
  const Status down = Error("cannot reach /run/vellumtide/helper.sock: Connection refused");
  const std::string not_answering =
      "not answering: cannot reach /run/vellumtide/helper.sock: Connection refused";

  // The members from `install` to `me` are the arguments in call order; `mark` and `text` are the
  // expected verdict.
  struct Case {
    const char* name;
    service::HelperInstall install;
    service::HelperHealth health;
    std::optional<HelperStatus> agent_view;
    Status reach;
    uint32_t me;
    Mark mark;
    std::string text;
  };
  // In rows with an installed helper, an empty health `{}` means unchecked, which is the launchd
  // situation. That is why "refused, launchd" reports the refusal although the socket is down,
  // while "answered, gone, unit active" distrusts the old answer and reports the socket error.
  // Without an install, a listening socket alone is not enough: the agent must have heard from the
  // helper too. In the cleaned texts the escape and newline bytes each become U+FFFD, and
  // printable characters such as "[2J" stay.
  const Case cases[] = {
      // A helper that serves the agent while its unit is stopped (started by
      // hand, or a sandbox's).
      {"answers, unit inactive", installed, unit(false), answered, up, kMe, Mark::kTick, kProgram},
      {"answers, no unit at all",
       absent,
       {},
       answered,
       up,
       kMe,
       Mark::kTick,
       "answering the agent"},
      {"answers, no systemctl", installed, no_systemctl, answered, up, kMe, Mark::kTick, kProgram},
      // Answered the agent once, gone since: the agent's word is old.
      {"answered, gone, unit inactive", installed, unit(false), answered, down, kMe, Mark::kCross,
       kFix},
      {"answered, gone, unit active", installed, unit(true), answered, down, kMe, Mark::kCross,
       not_answering + " \u2014 run: sudo systemctl restart vellumtide-helper.service"},
      {"answered, gone, no unit", absent, {}, answered, down, kMe, Mark::kCross, not_answering},
      {"answered, gone, no systemctl", installed, no_systemctl, answered, down, kMe, Mark::kCross,
       "systemctl is-active failed: failed to start systemctl"},
      {"refused, gone, no unit", absent, {}, refused, down, kMe, Mark::kCross, not_answering},
      {"gone, reason is cleaned",
       absent,
       {},
       answered,
       Error("cannot reach /tmp/a\x1b[2J.sock: Connection refused"),
       kMe,
       Mark::kCross,
       "not answering: cannot reach /tmp/a\uFFFD[2J.sock: Connection refused"},
      // Running, yet no block ever lands.
      {"refuses, unit active", installed, unit(true), refused, up, kMe, Mark::kCross,
       "helper refused: /etc/hosts is a symbolic link; refusing to use it"},
      {"refuses, no unit",
       absent,
       {},
       refused,
       up,
       kMe,
       Mark::kCross,
       "helper refused: /etc/hosts is a symbolic link; refusing to use it"},
      {"refusal text is cleaned", installed, unit(true), HelperStatus{true, "bad\x1b[2Jline\n"}, up,
       kMe, Mark::kCross, "helper refused: bad\uFFFD[2Jline\uFFFD"},
      // Not answering the agent: the unit decides, as without an agent, and
      // an active one passes only while its helper takes connections.
      {"silent, unit inactive", installed, unit(false), silent, up, kMe, Mark::kCross, kFix},
      {"silent, unit active", installed, unit(true), silent, up, kMe, Mark::kTick, kProgram},
      {"silent, unit active, gone", installed, unit(true), silent, down, kMe, Mark::kCross,
       not_answering + " \u2014 run: sudo systemctl restart vellumtide-helper.service"},
      {"silent, not installed",
       absent,
       {},
       silent,
       down,
       kMe,
       Mark::kDot,
       "not installed \u2014 iOS shields handle blocking"},
      {"no agent, unit inactive", installed, unit(false), std::nullopt, up, kMe, Mark::kCross,
       kFix},
      {"no agent, unit active", installed, unit(true), std::nullopt, up, kMe, Mark::kTick,
       kProgram},
      {"no agent, unit active, gone", installed, unit(true), std::nullopt, down, kMe, Mark::kCross,
       not_answering + " \u2014 run: sudo systemctl restart vellumtide-helper.service"},
      {"no agent, no systemctl", installed, no_systemctl, std::nullopt, up, kMe, Mark::kCross,
       "systemctl is-active failed: failed to start systemctl"},
      {"no agent, not installed, something listens",
       absent,
       {},
       std::nullopt,
       up,
       kMe,
       Mark::kDot,
       "not installed \u2014 iOS shields handle blocking"},
      // launchd starts the helper on demand: an idle socket says nothing.
      {"no agent, launchd", installed, {}, std::nullopt, down, kMe, Mark::kTick, kProgram},
      {"refused, launchd",
       installed,
       {},
       refused,
       down,
       kMe,
       Mark::kCross,
       "helper refused: /etc/hosts is a symbolic link; refusing to use it"},
      // A unit for other users is said first, whatever the agent saw.
      {"other user, answers", installed, unit(true, {1001, 1002}), answered, up, kMe, Mark::kCross,
       "installed for uid 1001, 1002, not for you (uid 1000) \u2014 see README"},
      {"root alone, refuses", installed, unit(true, {}), refused, up, kMe, Mark::kCross,
       "installed for uid 0, not for you (uid 1000) \u2014 see README"},
      {"root is always served", installed, unit(false, {}), answered, up, 0, Mark::kTick, kProgram},
  };
  for (const Case& c : cases) {
    // Failures in a shared loop point at the same two lines, so the row's name is attached to tell
    // them apart.
    SCOPED_TRACE(c.name);
    const HelperVerdict v = helper_verdict(c.install, c.health, c.agent_view, c.reach, c.me);
    // EXPECT rather than ASSERT lets a wrong mark still show its text, and lets the remaining rows
    // run.
    EXPECT_EQ(v.mark, c.mark);
    EXPECT_EQ(v.text, c.text);
  }
}

}  // namespace
}  // namespace vt::cli
