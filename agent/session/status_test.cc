// The status block in each state, the disabled flag and the update notice.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"
#include "common/version.h"

namespace vt {
namespace {

using std::chrono::seconds;
using testing::EngineHarness;

// status() reads the settings from the database on each call, so a test can write them after the
// engine has started and see the change at once.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { h.start_engine(); }
  void set(const std::string& key, const std::string& value) {
    // A failed ASSERT leaves only this function; the calling test is marked as failed but runs on.
    ASSERT_TRUE(h.db->lock()->set_setting(key, value).ok());
  }
  int64_t now_s() { return h.clock->now_unix_ms() / 1000; }
  EngineHarness h;
};

TEST_F(StatusTest, IdleRightAfterConstruction) {
  EXPECT_EQ(h.engine().status(), (StatusData{"idle"}));
}

TEST_F(StatusTest, FieldsPerState) {
  h.clock->advance(std::chrono::milliseconds(999));  // sub-second parts are dropped
  const int64_t t0 = now_s();
  h.enter_grace("claude", 45);
  StatusData grace = h.engine().status();
  EXPECT_EQ(grace, (StatusData{"grace_period", std::nullopt, "claude", std::nullopt, t0 + 45}));

  // The grace timer is due at exactly 45 s, which run_for() still includes, so the block starts at
  // t0 + 45.
  h.run_for(seconds(45));
  const std::string id = h.session_id();
  StatusData active = h.engine().status();
  const HelperStatus answered{true, std::nullopt};
  // The session lasts 14,400 s, or four hours, counted from the end of the grace period and not
  // from the detection.
  EXPECT_EQ(active, (StatusData{"blocking_active", id, "claude", t0 + 45, t0 + 45 + 14'400, true,
                                false, std::nullopt, answered}));

  // The trigger set does not show; the trigger source does.
  h.handle(event::ProcessDetected{"codex"});
  EXPECT_EQ(h.engine().status().trigger_source, "claude");

  h.run_for(seconds(5));
  h.phone(v1::PauseBlocking{300});
  StatusData paused = h.engine().status();
  // The pause begins 5 s into the block, at t0 + 50, and ends_at becomes the end of the pause, t0
  // + 350. The start is still the session's own, and the hosts file no longer holds a block.
  EXPECT_EQ(paused, (StatusData{"paused", id, "claude", t0 + 45, t0 + 50 + 300, false, false,
                                std::nullopt, answered}));

  h.run_for(seconds(300));
  // The pause does not lengthen the session: its old end is back.
  EXPECT_EQ(h.engine().status().ends_at, t0 + 45 + 14'400);
}

TEST_F(StatusTest, DisabledOnlyForExactlyOne) {
  for (const auto& [value, disabled] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {"0", false}, {"1 ", false}}) {
    set("disabled", value);
    EXPECT_EQ(h.engine().status().disabled, disabled) << value;
  }
}

TEST_F(StatusTest, UpdateNoticeOnlyWithALatestVersion) {
  set("update_critical", "1");
  set("update_release_notes_url", "https://example.invalid/notes");
  // A critical flag and a link alone give no notice; the latest version decides.
  EXPECT_FALSE(h.engine().status().update);

  set("update_latest_version", "0.1.21");
  EXPECT_EQ(h.engine().status().update,
            (UpdateStatus{"0.1.21", true, true, "https://example.invalid/notes"}));
}

TEST_F(StatusTest, IsBehindComparesNumerically) {
  set("update_critical", "yes");
  // These expectations hold only while AGENT_VERSION parses to 0.1.20: that version is not behind
  // and 0.1.21 is. Compared as text, 0.1.9 would sort after 0.1.20. Unreadable and empty versions
  // parse to 0.0.0, and a fourth part is ignored.
  for (const auto& [latest, behind] :
       std::vector<std::pair<std::string, bool>>{{"0.1.20", false},
                                                 {"0.1.21", true},
                                                 {"0.2", true},
                                                 {"0.1.9", false},
                                                 {"1", true},
                                                 {"garbage", false},
                                                 {"", false},
                                                 {"0.1.20.5", false}}) {
    set("update_latest_version", latest);
    auto update = h.engine().status().update;
    ASSERT_TRUE(update) << latest;
    EXPECT_EQ(update->latest, latest);
    EXPECT_EQ(update->is_behind, behind) << latest;
    EXPECT_FALSE(update->critical);
    EXPECT_FALSE(update->release_notes_url);
  }
}

TEST_F(StatusTest, HelperMemberSaysHowTheHelperTookTheLatestRequest) {
  EXPECT_FALSE(h.engine().status().helper);  // nothing asked yet

  h.enter_blocking();
  EXPECT_EQ(h.engine().status().helper, (HelperStatus{true, std::nullopt}));

  // Running, but refusing: its own words, and the block it never lifted.
  h.helper->fail_with("/etc/hosts is a symbolic link; refusing to use it");
  h.request(cli_request::Stop{});
  EXPECT_EQ(h.engine().status().helper,
            (HelperStatus{true, "/etc/hosts is a symbolic link; refusing to use it"}));

  // Gone: it did not answer, and the link says why.
  h.helper.reset();
  // h.helper is null from the reset on, so clear_records(), which calls through it, cannot be used
  // in the rest of this test.
  h.request(cli_request::Start{});
  const std::optional<HelperStatus> gone = h.engine().status().helper;
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->answered);
  ASSERT_TRUE(gone->error);
  EXPECT_FALSE(gone->error->empty());
}

TEST(VersionTest, ParsesThreeUnsignedParts) {
  using V = std::array<uint32_t, 3>;
  EXPECT_EQ(parse_version("0.1.20"), (V{0, 1, 20}));
  EXPECT_EQ(parse_version("2"), (V{2, 0, 0}));
  // A part that is no number becomes 0, and the parts after it still count.
  EXPECT_EQ(parse_version("1.x.3"), (V{1, 0, 3}));
  EXPECT_EQ(parse_version("1.2.3.4"), (V{1, 2, 3}));
  // 4294967295 is the largest uint32_t; one more gives 0, and -1 gives 0 instead of wrapping to
  // the largest value.
  EXPECT_EQ(parse_version("4294967295.4294967296.-1"), (V{4294967295u, 0, 0}));
  EXPECT_EQ(parse_version(""), (V{0, 0, 0}));
}

TEST(SessionStateTest, TriggerSetJoinsInAscendingOrder) {
  TriggerSet set;
  for (const char* name : {"cursor", "claude", "codex", "claude"}) set.insert(name);
  EXPECT_EQ(join_triggers(set), "claude, codex, cursor");
  EXPECT_EQ(join_triggers({}), "");
}

// The harness compares these texts to check that it reached a state, so a changed text breaks its
// enter_ methods as well.
TEST(SessionStateTest, StateTexts) {
  EXPECT_EQ(state_text(session_state::Idle{}), "idle");
  EXPECT_EQ(state_text(session_state::GracePeriod{}), "grace_period");
  EXPECT_EQ(state_text(session_state::BlockingActive{}), "blocking_active");
  EXPECT_EQ(state_text(session_state::Unblocking{}), "unblocking");
  EXPECT_EQ(state_text(session_state::Paused{}), "paused");
}

}  // namespace
}  // namespace vt
