// Phone commands: the replay window, de-duplication, every body, and the
// bounds on the lengths a phone may ask for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::seconds;
using testing::EngineHarness;

// Feeds commands to a running engine through the harness and checks what they did through log
// lines, the session state, database rows, helper requests and pushes to the phones. Time is
// virtual and moves when a test moves it, so offsets of a single millisecond from now are exact.
// Log text is part of what is checked, so rewording a message in the handlers breaks tests here.
// Records build up within a test until they are cleared, which is why counts are running totals.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// gtest builds a new fixture for each test, so the id ring, the log and the database state do not
// carry over from one test to the next.
class PhoneCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.pair("phone-a");
    h.start_engine();
  }
  int64_t now_ms() { return h.clock->now_unix_ms(); }
  // The id is explicit because a repeated one would be dropped as a duplicate.
  void ping(int64_t sent_at, const std::string& id) { h.phone(v1::Ping{}, sent_at, id); }
  // Dropped and repeated pings write other messages, so counting this line counts the pings that
  // reached the body.
  size_t pings_run() { return h.count_logged("DEBUG vellumtided::session: iOS Ping command_id="); }
  EngineHarness h;
};

TEST_F(PhoneCommandTest, ReplayWindowBoundaries) {
  ping(now_ms() - 30'000, "exactly-30000");
  EXPECT_EQ(pings_run(), 1u);
  // One millisecond past the window is enough; the count stays at 1.
  ping(now_ms() - 30'001, "older");
  EXPECT_EQ(pings_run(), 1u);
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: iOS command rejected — outside replay window "
               "command_id=older age_ms=30001"));
  // A send time in the future has no age, so it passes however far ahead it is.
  ping(now_ms() + 3'600'000, "an-hour-ahead");
  EXPECT_EQ(pings_run(), 2u);
}

TEST_F(PhoneCommandTest, ZeroSendTimeIsDroppedQuietlyAndNotRemembered) {
  ping(0, "zero");
  EXPECT_TRUE(
      h.logged("DEBUG vellumtided::session: iOS inbound dropped — sent_at_unix_ms=0 "
               "(likely non-Command message) command_id=zero"));
  // This drop logs at debug level, unlike the warning that other stale commands get.
  EXPECT_FALSE(h.logged("WARN"));
  EXPECT_EQ(pings_run(), 0u);
  // Not remembered: the same id sent fresh runs.
  ping(now_ms(), "zero");
  EXPECT_EQ(pings_run(), 1u);
}

// The stale copy is refused before its id is stored, so the fresh copy with the same id runs and
// is not taken for a duplicate.
TEST_F(PhoneCommandTest, StaleCommandDoesNotEnterTheRing) {
  ping(now_ms() - 60'000, "late");
  ping(now_ms(), "late");
  EXPECT_EQ(pings_run(), 1u);
  EXPECT_FALSE(h.logged("deduplicated"));
}

TEST_F(PhoneCommandTest, SendTimesAtTheEdgesOfSixtyFourBitsDoNotOverflow) {
  ping(kI64Min, "min");
  // now - (-2^63) is now + 2^63, too large for a signed 64-bit value, so the expected age is
  // computed unsigned as well.
  const uint64_t age = static_cast<uint64_t>(now_ms()) + (uint64_t{1} << 63);
  EXPECT_TRUE(h.logged("command_id=min age_ms=" + std::to_string(age)));
  // The largest send time lies in the future and so has no age: this ping runs and is the one
  // counted.
  ping(kI64Max, "max");
  EXPECT_EQ(pings_run(), 1u);
  // A clock before 1970 against a send time far in the past.
  h.clock->set_unix_ms(-5'000);
  // Both times are negative here, and their unsigned forms still subtract exactly: (2^64 - 5,000)
  // - (2^63 + 1) = 2^63 - 5,001.
  ping(kI64Min + 1, "min-plus-one");
  // -5,000 - (min + 1) = 2^63 - 5,001.
  EXPECT_TRUE(
      h.logged("command_id=min-plus-one age_ms=" + std::to_string((uint64_t{1} << 63) - 5'001)));
}

TEST_F(PhoneCommandTest, DuplicatesRunOnceUntil256OtherIdsHavePassed) {
  ping(now_ms(), "dup");
  ping(now_ms(), "dup");
  EXPECT_EQ(pings_run(), 1u);
  EXPECT_TRUE(h.logged("DEBUG vellumtided::session: iOS command deduplicated command_id=dup"));
  // With "dup" already stored, 255 more ids fill the ring's 256 places without pushing anything
  // out.
  for (int i = 0; i < 255; ++i) ping(now_ms(), "other-" + std::to_string(i));
  ping(now_ms(), "dup");  // 255 others: still remembered
  // One run of "dup" plus 255 others makes 256; the repeat above added nothing.
  EXPECT_EQ(pings_run(), 256u);
  // The 257th distinct id pushes out the oldest, which is "dup", since its repeats did not renew
  // its place.
  ping(now_ms(), "other-255");
  ping(now_ms(), "dup");  // 256 others: forgotten, runs again
  // 256 runs so far, plus "other-255", plus the second run of "dup".
  EXPECT_EQ(pings_run(), 258u);
}

TEST_F(PhoneCommandTest, EmptyIdAndBodylessCommandsTakeAPlaceInTheRing) {
  // The id is stored before the missing body is noticed, so the valid ping that follows with the
  // same id is refused.
  h.handle(event::PhoneCommand{v1::Command{"nobody", std::nullopt, now_ms()}});
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: iOS command with no body — ignoring "
               "command_id=nobody"));
  ping(now_ms(), "nobody");
  EXPECT_TRUE(h.logged("iOS command deduplicated command_id=nobody"));
  ping(now_ms(), "");
  ping(now_ms(), "");
  // An empty id is treated like any other: its first ping runs and its second is a duplicate. The
  // "nobody" ping did not run, which leaves one.
  EXPECT_EQ(pings_run(), 1u);
}

TEST_F(PhoneCommandTest, StartBlockingLengthBoundaries) {
  struct Row {
    int64_t end_offset_ms;  // relative to now
    // Sends an end of literally 0, which an offset from now cannot express.
    bool absolute_zero;
    std::string expect_log;
    std::optional<int64_t> duration_ms;  // of the sessions row, none when refused
  };
  // The rows cover both sides of each limit: 1,000 ms is one second, 999 ms rounds down to zero
  // but is accepted, and an end at or before now is refused. An end of 0 asks for no particular
  // length and gets 14,400,000 ms, four hours.
  const std::vector<Row> rows = {
      {1'000, false, "source=ios duration_s=Some(1)", 1'000},
      {999, false, "source=ios duration_s=Some(0)", 0},
      {0, false, "iOS StartBlocking has already-elapsed expected_end_unix_ms — ignoring", {}},
      {-1, false, "iOS StartBlocking has already-elapsed expected_end_unix_ms — ignoring", {}},
      {0, true, "source=ios duration_s=None", 14'400'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expect_log + " offset " + std::to_string(row.end_offset_ms));
    // Cleared for each row, so that a message or a start push from an earlier row cannot satisfy
    // this row's checks.
    h.clear_records();
    const int64_t end = row.absolute_zero ? 0 : now_ms() + row.end_offset_ms;
    // The trigger source is empty so that it falls back to "ios"; the handler does not read the
    // fields marked "ignored" or the last number.
    h.phone(v1::StartBlocking{"ignored", end, "", "ignored", 5});
    EXPECT_TRUE(h.logged(row.expect_log));
    if (!row.duration_ms) {
      EXPECT_EQ(h.state(), "idle");
      continue;
    }
    ASSERT_FALSE(h.helper->requests().empty());
    // The id comes from the helper's last request because a zero-length session is already over
    // and is no longer the current one.
    auto session = h.session_row(h.helper->requests().back().session_id);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->trigger_source, "ios");
    EXPECT_TRUE(session->ios_blocked);
    if (*row.duration_ms == 0) {
      // Over by the time its block is applied: ended at once.
      EXPECT_EQ(h.state(), "idle");
      EXPECT_TRUE(session->was_completed);
      continue;
    }
    ASSERT_EQ(h.state(), "blocking_active");
    auto starts = h.phones->of_type("start");
    ASSERT_EQ(starts.size(), 1u);
    // Measured from the row's own start time, so the pushed end is checked against the length the
    // session was really given.
    EXPECT_EQ(std::get<v1::StartBlocking>(*starts[0].command().body).expected_end_unix_ms -
                  session->started_at,
              *row.duration_ms);
    // Back to idle, or the next row's start would be refused as already active.
    h.phone(v1::StopBlocking{});
    EXPECT_EQ(h.state(), "idle");
  }
  // A negative end means no length at all.
  h.phone(v1::StartBlocking{"", -5, "", "", 0});
  EXPECT_TRUE(h.logged("duration_s=None"));
}

TEST_F(PhoneCommandTest, StartBlockingZeroSecondSessionEndsAtOnce) {
  h.phone(v1::StartBlocking{"", now_ms() + 999, "", "", 0});
  EXPECT_EQ(h.state(), "idle");
  // Handling the one command both writes the block and lifts it; the test does not advance the
  // clock.
  ASSERT_EQ(h.helper->commands(), (std::vector<std::string>{"applyBlocklist", "restore"}));
  const std::string id = h.helper->requests()[0].session_id;
  EXPECT_EQ(h.session_row(id)->trigger_source, "ios");
  EXPECT_TRUE(h.session_row(id)->was_completed);
  EXPECT_TRUE(h.logged("session duration reached session_id=" + id));
  // Its end is told, never a start.
  EXPECT_TRUE(h.phones->of_type("start").empty());
  EXPECT_EQ(h.phones->of_type("stop").size(), 1u);
}

TEST_F(PhoneCommandTest, StartBlockingBeyondTheLengthBoundIsIgnored) {
  // Exactly the bound (plus a fraction of a second) is accepted.
  h.phone(v1::StartBlocking{"", now_ms() + MAX_LENGTH_MS + 999, "", "", 0});
  EXPECT_EQ(h.state(), "blocking_active");
  EXPECT_TRUE(h.logged("duration_s=Some(31536000)"));
  // Ends the accepted session, so that an idle state afterwards shows the next starts were
  // refused.
  h.phone(v1::StopBlocking{});

  // One more millisecond than the accepted case makes 31,536,001 whole seconds, one past the
  // bound.
  h.phone(v1::StartBlocking{"", now_ms() + MAX_LENGTH_MS + 1'000, "", "", 0}, std::nullopt, "far");
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: iOS StartBlocking expected_end_unix_ms too far "
               "ahead — ignoring command_id=far duration_s=31536001"));
  h.phone(v1::StartBlocking{"", kI64Max, "", "", 0}, std::nullopt, "max");
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.logged("too far ahead — ignoring command_id=max"));
  // A clock before 1970 against the largest end: no overflow either.
  h.clock->set_unix_ms(-1'000);
  // The distance is 2^63 - 1 + 1,000 ms, which overflows a signed value but fits an unsigned one.
  h.phone(v1::StartBlocking{"", kI64Max, "", "", 0}, std::nullopt, "max-early");
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.logged("too far ahead — ignoring command_id=max-early"));
}

TEST_F(PhoneCommandTest, StartBlockingCheckOrder) {
  h.enter_blocking("claude");
  // An elapsed end is reported even while a session runs.
  h.phone(v1::StartBlocking{"", now_ms() - 5, "", "", 0});
  EXPECT_TRUE(h.logged("already-elapsed"));
  // Its absence shows that the end was checked first and the handler returned there.
  EXPECT_FALSE(h.logged("session already active"));
  // A running session is reported even with the lid closed.
  h.lid_flag = true;
  h.phone(v1::StartBlocking{});
  EXPECT_TRUE(h.logged("iOS StartBlocking ignored — session already active"));
  EXPECT_FALSE(h.logged("Mac lid is closed"));
  // A stop works with the lid closed; with no session left, the next start gets as far as the lid
  // check.
  h.phone(v1::StopBlocking{});
  h.phone(v1::StartBlocking{});
  EXPECT_TRUE(h.logged("INFO vellumtided::session: iOS StartBlocking ignored — Mac lid is closed"));
  EXPECT_EQ(h.state(), "idle");
}

// A start from the phone consults neither setting, so it blocks even with both in force.
TEST_F(PhoneCommandTest, StartBlockingIgnoresTheDisabledFlagAndThePanicWindow) {
  ASSERT_TRUE(h.db->lock()->set_setting("disabled", "1").ok());
  ASSERT_TRUE(h.db->lock()->set_panic_until(now_ms() + 600'000).ok());
  h.phone(v1::StartBlocking{"", 0, "manual", "", 0});
  EXPECT_EQ(h.state(), "blocking_active");
  // A source named by the phone is kept as it is; "ios" is used only when it is empty.
  EXPECT_EQ(std::get<session_state::BlockingActive>(h.engine().state()).trigger_source, "manual");
}

TEST_F(PhoneCommandTest, StartBlockingWhilePausedStartsAFreshSession) {
  h.enter_paused(600);
  // Read before the start, because the current id changes with the new session.
  const std::string old_id = h.session_id();
  h.phone(v1::StartBlocking{});
  ASSERT_EQ(h.state(), "blocking_active");
  const std::string new_id = h.session_id();
  EXPECT_NE(new_id, old_id);
  auto old_row = h.session_row(old_id);
  EXPECT_TRUE(old_row->ended_at);
  // Replacing a paused session cuts it short, so its row has an end but does not count as
  // completed.
  EXPECT_FALSE(old_row->was_completed);
  EXPECT_TRUE(h.session_row(new_id)->ios_blocked);
  // The old pause timer is gone with the old state.
  h.run_for(seconds(600));
  EXPECT_EQ(h.state(), "blocking_active");
  EXPECT_EQ(h.session_id(), new_id);
}

TEST_F(PhoneCommandTest, StopBlockingNamingAnotherSessionStopsTheCurrentOne) {
  h.enter_blocking("claude");
  // The id names no existing session, yet the stop still applies, because the handler only logs
  // it.
  h.phone(v1::StopBlocking{"some-other-session"});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.logged("iOS StopBlocking accepted"));
  EXPECT_TRUE(h.logged("session_id=some-other-session"));
}

TEST_F(PhoneCommandTest, PauseZeroResumesOnlyWhilePaused) {
  // With nothing paused, a zero length neither pauses nor starts anything; it is only logged.
  h.phone(v1::PauseBlocking{0}, std::nullopt, "resume-idle");
  EXPECT_TRUE(
      h.logged("DEBUG vellumtided::session: iOS resume-now ignored — not paused "
               "command_id=resume-idle"));
  h.enter_paused(600);
  h.phone(v1::PauseBlocking{0}, std::nullopt, "resume");
  EXPECT_TRUE(h.logged("INFO vellumtided::session: iOS resume-now accepted command_id=resume"));
  EXPECT_EQ(h.state(), "blocking_active");
}

TEST_F(PhoneCommandTest, PauseLengthBeyondTheBoundIsIgnored) {
  h.enter_blocking("claude");
  // Pause lengths arrive in whole seconds, so no rounding is involved and one second over the
  // bound is refused.
  h.phone(v1::PauseBlocking{static_cast<uint32_t>(MAX_LENGTH_S) + 1}, std::nullopt, "long");
  EXPECT_EQ(h.state(), "blocking_active");
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: iOS PauseBlocking duration too long — ignoring "
               "command_id=long duration_s=31536001"));
  // The refused pause left the session blocking, so a pause of exactly the bound can follow
  // directly.
  h.phone(v1::PauseBlocking{static_cast<uint32_t>(MAX_LENGTH_S)});
  EXPECT_EQ(h.state(), "paused");
}

TEST_F(PhoneCommandTest, SessionRecordAndPingOnlyLog) {
  h.phone(v1::SessionRecord{"x", "y", 1, 2, true}, std::nullopt, "rec");
  h.phone(v1::Ping{}, std::nullopt, "png");
  EXPECT_TRUE(
      h.logged("DEBUG vellumtided::session: iOS sent SessionRecord (Mac-bound only) — "
               "ignoring command_id=rec"));
  EXPECT_TRUE(h.logged("DEBUG vellumtided::session: iOS Ping command_id=png"));
  EXPECT_EQ(h.state(), "idle");
  // Neither body is answered: nothing is sent back to the phones.
  EXPECT_TRUE(h.phones->pushes.empty());
}

TEST_F(PhoneCommandTest, SetGracePeriodUpdatesEveryTriggerButNotARunningGrace) {
  h.enter_grace("claude", 30);
  h.phone(v1::SetGracePeriod{90}, std::nullopt, "grace");
  EXPECT_TRUE(
      h.logged("INFO vellumtided::session: iOS SetGracePeriod received — updating "
               "trigger_processes command_id=grace grace_seconds=90"));
  // Grace was entered for "claude", so reading the value of "codex" shows that the update reaches
  // other triggers too.
  EXPECT_EQ(h.db->lock()->grace_period_for("codex"), 90u);
  // The running grace period keeps the 30 s it began with; had it taken the new 90 s, the state
  // would still be grace_period here.
  h.run_for(seconds(30));
  EXPECT_EQ(h.state(), "blocking_active");
}

TEST_F(PhoneCommandTest, SetAgentEnabledChangesOneTrigger) {
  h.phone(v1::SetAgentEnabled{"claude", false}, std::nullopt, "off");
  EXPECT_TRUE(
      h.logged("INFO vellumtided::session: iOS SetAgentEnabled received — updating "
               "trigger_processes command_id=off process=claude enabled=false"));
  auto triggers = h.db->lock()->enabled_triggers();
  // Must hold before the list is read, since a failed query has no rows to walk.
  ASSERT_TRUE(triggers.ok());
  for (const TriggerRow& t : *triggers) EXPECT_NE(t.process_name, "claude");

  // An unknown name changes zero rows, which is logged at debug level, not as a failure.
  h.phone(v1::SetAgentEnabled{"not-a-trigger", true});
  EXPECT_TRUE(
      h.logged("DEBUG vellumtided::session: SetAgentEnabled: no such trigger on this Mac — "
               "ignoring process=not-a-trigger"));
}

}  // namespace
}  // namespace vt
