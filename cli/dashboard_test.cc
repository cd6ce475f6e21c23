/*
 * Checks the renderers and collectors against fixed JSON and hand-built status values, with no
 * agent involved. Most display tests compare the whole output, so spacing, line order and left-out
 * lines are all pinned down. The fixture's JSON values live as long as the test, which lets a
 * SideLists point straight at them.
 */
#include "cli/dashboard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vt::cli {
namespace {

using nlohmann::json;

// A check mark in ANSI green, then a colour reset. It is spelled out here instead of using kTick,
// so a change to that constant shows up as a failure.
const std::string kTickText = "\x1b[32m\u2713\x1b[0m";

class Displays : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are rendered in local time, so the expected strings hold only under a fixed zone. The
    // setting affects the whole process, and tzset() makes the C library pick it up.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  IpcResponse status_reply(const std::string& state) {
    IpcResponse reply;
    reply.success = true;
    reply.status = StatusData{};
    reply.status->state = state;
    return reply;
  }

  // The third device has no name, so it raises the device count but adds nothing to the list of
  // names.
  const json three_devices = json::parse(
      R"([{"device_id":"1","name":"Anna’s iPhone"},{"device_id":"2","name":"Work"},
          {"device_id":"3"}])");
  const json one_unnamed = json::parse(R"([{"device_id":"1","name":null}])");
  // Only "claude" and "codex" qualify: "code" is off, and the 1 on "cursor" is a number, not true.
  const json triggers = json::parse(
      R"([{"process":"claude","enabled":true},{"process":"code","enabled":false},
          {"process":"cursor","enabled":1},{"process":"codex","enabled":true}])");
  const json nine_domains = json::parse(R"({"domains":[
      {"domain":"www.a.com"},{"domain":"a.com"},{"domain":"b.com"},{"domain":"c.com"},
      {"domain":"www.b.com"},{"domain":"d.com"},{"domain":"e.com"},{"domain":"f.com"},
      {"domain":"g.com"}],"session_active":true})");
};

TEST_F(Displays, DashboardBlockingWithEverything) {
  IpcResponse reply = status_reply("blocking_active");
  reply.status->trigger_source = "claude";
  reply.status->started_at = 1700000000;
  // 14400 s after the start, so 22:13 becomes 02:13 the next day.
  reply.status->ends_at = 1700014400;
  // Triggers are passed, yet no Watches line is expected, because the state is neither idle nor
  // starting.
  SideLists lists{&three_devices, &triggers, &nine_domains};
  EXPECT_EQ(render_dashboard(reply, lists, true),
            "  State:    blocking  (claude)\n"
            "  Session:  started 22:13  \u00b7  ends 02:13\n"
            "  iPhone:   3 devices  " +
                kTickText +
                "\n"
                "  Blocks:   a.com, b.com, c.com, d.com  (+3 more)\n"
                "\n"
                "  vellumtide stop              end session\n"
                "  vellumtide pause 15m         pause for 15 minutes\n"
                "  vellumtide blocklist         view/edit blocked sites\n"
                "  vellumtide help              all commands\n"
                "\n");
}

TEST_F(Displays, DashboardIdleNothingPaired) {
  // A blocklist is supplied, but helper_present is false, so no Blocks line may appear.
  // "unblocking" has no dashboard text of its own and falls back to idle.
  SideLists lists{nullptr, &triggers, &nine_domains};
  EXPECT_EQ(render_dashboard(status_reply("unblocking"), lists, false),
            "  State:    idle\n"
            "  iPhone:   not paired  \u2192  vellumtide pair\n"
            "  Watches:  claude, codex\n"
            "\n"
            "  vellumtide pair              connect your iPhone\n"
            "  vellumtide start             start a session now\n"
            "  vellumtide blocklist         view/edit blocked sites\n"
            "  vellumtide help              all commands\n"
            "\n");
}

TEST_F(Displays, DashboardStartingPausedAndNoStatusBlock) {
  // No trigger source is set, which brings out "unknown".
  IpcResponse grace = status_reply("grace_period");
  SideLists one{&one_unnamed, nullptr, nullptr};
  EXPECT_EQ(render_dashboard(grace, one, true),
            "  State:    starting...  (unknown detected)\n"
            "  iPhone:   iPhone  " +
                kTickText +
                "\n"
                "\n"
                "  vellumtide start             start a session now\n"
                "  vellumtide blocklist         view/edit blocked sites\n"
                "  vellumtide help              all commands\n"
                "\n");

  // Paused, started known but no end: no Session line; no Watches line.
  IpcResponse paused = status_reply("paused");
  paused.status->started_at = 1700000000;
  SideLists lists{&one_unnamed, &triggers, nullptr};
  const std::string out = render_dashboard(paused, lists, true);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("  State:    paused\n  iPhone:   iPhone", 0), 0u) << out;
  EXPECT_EQ(out.find("Session:"), std::string::npos);
  EXPECT_EQ(out.find("Watches:"), std::string::npos);

  IpcResponse bare;
  bare.success = true;
  EXPECT_EQ(render_dashboard(bare, {}, false).rfind("  State:    idle\n", 0), 0u);
}

TEST_F(Displays, StatusFullReport) {
  StatusData s;
  s.state = "blocking_active";
  s.trigger_source = "cursor";
  s.started_at = 1700000000;
  s.ends_at = 1700014400;
  s.mac_blocked = true;
  s.disabled = true;
  // The values are the latest version, is_behind, critical and the release notes address.
  s.update = UpdateStatus{"0.2.0", true, true, std::string("https://example.invalid/notes")};
  SideLists lists{&three_devices, &triggers, &nine_domains};
  EXPECT_EQ(render_status(s, lists, true),
            "State:   blocking\n"
            "Source:  cursor\n"
            "Started: 2023-11-14 22:13:20\n"
            "Ends:    2023-11-15 02:13:20\n"
            "Mac:     blocked\n"
            "Blocks:  a.com, b.com, c.com, d.com, e.com, f.com (+1 more)\n"
            "Paired:  Anna’s iPhone, Work (3 devices)\n"
            "Watches: claude, codex\n"
            "Status:  DISABLED (run 'vellumtide enable' to re-enable)\n"
            "Update:  CRITICAL  v0.2.0 available (run 'vellumtide update')\n"
            "         release notes: https://example.invalid/notes\n");
}

TEST_F(Displays, StatusStatesAndFallbacks) {
  StatusData s;
  s.state = "unblocking";
  EXPECT_EQ(render_status(s, {}, false),
            "State:   unblocking...\n"
            "Paired:  none \u2014 run 'vellumtide pair'\n");

  s.state = "grace_period";
  s.ends_at = 1700000030;
  s.update = UpdateStatus{"0.2.0", true, false, std::nullopt};
  SideLists one{&one_unnamed, nullptr, nullptr};
  EXPECT_EQ(render_status(s, one, true),
            "State:   grace period\n"
            "Grace ends:    2023-11-14 22:13:50\n"
            "Mac:     not blocked\n"
            "Paired:   (1 device)\n"
            "Update:  v0.2.0 available (run 'vellumtide update')\n");

  s = StatusData{};
  s.state = "paused";
  s.started_at = 1700000000;
  s.ends_at = 1700000900;
  // critical is set but is_behind is not, so no Update line is expected.
  s.update = UpdateStatus{"0.1.20", false, true, std::nullopt};
  // The only domain is dropped for its prefix, and the empty result removes the whole Blocks line
  // even with the helper present.
  const json www_only = json::parse(R"({"domains":[{"domain":"www.x.com"}]})");
  SideLists lists{nullptr, nullptr, &www_only};
  EXPECT_EQ(render_status(s, lists, true),
            "State:   paused\n"
            "Started: 2023-11-14 22:13:20\n"
            "Resumes:    2023-11-14 22:28:20\n"
            "Mac:     not blocked\n"
            "Paired:  none \u2014 run 'vellumtide pair'\n");

  s = StatusData{};
  // An unknown state passes through by name, with the control character replaced by U+FFFD.
  s.state = "something_new\x1b";
  EXPECT_EQ(render_status(s, {}, false).rfind("State:   something_new\uFFFD\n", 0), 0u);
}

TEST_F(Displays, Collectors) {
  EXPECT_EQ(collect_enabled_processes(triggers), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(collect_device_names(three_devices),
            (std::vector<std::string>{"Anna’s iPhone", "Work"}));
  EXPECT_EQ(collect_display_domains(nine_domains["domains"]).size(), 7u);
  EXPECT_EQ(collect_display_domains(json::parse(R"([{"domain":"WWW.x.com"},{"domain":5}])")),
            (std::vector<std::string>{"WWW.x.com"}));
  // An object in place of the array gives an empty result, not an exception.
  EXPECT_TRUE(collect_enabled_processes(json::object()).empty());
}

}  // namespace
}  // namespace vt::cli
