// Session start, end, stop, pause, resume and shutdown against the real
// database and hosts blocker (fake helper), on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "agent/hosts/hosts_blocker.h"
#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EngineHarness;

// Expected content of a full applyBlocklist request. The tests compare it as a vector, so order
// counts as well as content, and a change to the seeded blocklist must be repeated here in the
// same order.
const std::vector<std::string> kSeedBlocklist = {
    "twitter.com",    "www.twitter.com",   "x.com",        "reddit.com",
    "www.reddit.com", "old.reddit.com",    "facebook.com", "www.facebook.com",
    "instagram.com",  "www.instagram.com", "youtube.com",  "www.youtube.com",
    "tiktok.com",     "www.tiktok.com",    "linkedin.com", "www.linkedin.com",
    "twitch.tv",      "www.twitch.tv",     "netflix.com",  "www.netflix.com",
    "snapchat.com",   "www.snapchat.com"};

class LifecycleTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so no session, grant or recorded push carries over
  // from one test to the next.
  void SetUp() override {
    h.pair("phone-a");
    h.start_engine();
  }
  // Reads the virtual clock, which moves with run_for. That is why a time read just before
  // enter_blocking can be compared for equality with the started_at of the row.
  int64_t now_ms() { return h.clock->now_unix_ms(); }
  EngineHarness h;
};

// With no length given, start_session falls back to the default of 14,400 s, so the expected end
// is start_ms + 14,400,000. The test follows one session through every record it leaves: row,
// audit, helper request, log and phone messages.
TEST_F(LifecycleTest, StartWithoutLengthRunsTheDefaultAndEndsCompleted) {
  const int64_t start_ms = now_ms();
  h.enter_blocking("claude");
  const std::string id = h.session_id();

  auto row = h.session_row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->started_at, start_ms);
  EXPECT_EQ(row->trigger_source, "claude");
  EXPECT_TRUE(row->mac_blocked);
  EXPECT_FALSE(row->ended_at);
  EXPECT_EQ(h.audit_rows().back(), (AuditRow{start_ms, id, "session_start", "claude"}));
  ASSERT_EQ(h.helper->requests().size(), 1u);
  EXPECT_EQ(h.helper->requests()[0],
            (testing::HelperRequest{"applyBlocklist", id, kSeedBlocklist}));
  EXPECT_TRUE(h.logged("INFO vellumtided::session: starting session session_id=" + id));
  EXPECT_TRUE(h.logged("source=claude duration_s=14400"));

  auto starts = h.phones->of_type("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].dual);
  // Kept in a local because body below refers into it and must not outlive it.
  v1::Command cmd = starts[0].command();
  EXPECT_EQ(cmd.sent_at_unix_ms, start_ms);
  const auto& body = std::get<v1::StartBlocking>(*cmd.body);
  EXPECT_EQ(body.session_id, id);
  EXPECT_EQ(body.expected_end_unix_ms, start_ms + 14'400'000);
  EXPECT_EQ(body.trigger_source, "claude");
  // An ASSERT, since the next check dereferences the optional.
  ASSERT_TRUE(h.engine().live_activity());
  EXPECT_EQ(body.la_session_id, h.engine().live_activity()->la_session_id);
  EXPECT_EQ(body.la_started_at_unix_ms, start_ms);
  // The activity start goes out through its own transport call beside the pushed command, so its
  // end time and trigger are checked separately and must agree with the command.
  ASSERT_EQ(h.phones->activity_starts.size(), 1u);
  EXPECT_EQ(h.phones->activity_starts[0].ends_at_unix_ms, start_ms + 14'400'000);
  EXPECT_EQ(h.phones->activity_starts[0].trigger_source, "claude");

  // Drops what the start recorded, so the counts below cover the end alone. The clock then stops
  // one second short of the end, and the last second must be the one that ends the session.
  h.clear_records();
  h.run_for(seconds(14'399));
  EXPECT_EQ(h.state(), "blocking_active");
  h.run_for(seconds(1));
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.logged("session duration reached session_id=" + id));
  EXPECT_EQ(h.helper->commands(), (std::vector<std::string>{"restore"}));

  row = h.session_row(id);
  ASSERT_TRUE(row && row->ended_at);
  EXPECT_EQ(*row->ended_at, start_ms + 14'400'000);
  EXPECT_TRUE(row->was_completed);
  auto stops = h.phones->of_type("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_TRUE(stops[0].dual);
  EXPECT_EQ(std::get<v1::StopBlocking>(*stops[0].command().body).session_id, id);
  auto records = h.phones->of_type("session_record");
  // The record's length is the smaller of the actual and the scheduled end, less the start:
  // 14,400,000 ms here, as both ends coincide.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::get<v1::SessionRecord>(*records[0].command().body),
            (v1::SessionRecord{id, "claude", start_ms, 14'400'000, true}));
  EXPECT_EQ(h.audit_ops().back(), "session_end");
  EXPECT_FALSE(h.engine().live_activity());
}

// A phone gives an absolute end in milliseconds, but a session's length is in whole seconds. The
// 90,500 ms asked for becomes 90 s, so the session is still blocking at 89 s and is over at 90 s,
// with the half second dropped.
TEST_F(LifecycleTest, PhoneStartWithEndRunsThatManySeconds) {
  const int64_t start_ms = now_ms();
  h.phone(v1::StartBlocking{"", start_ms + 90'500, "manual", "", 0});
  ASSERT_EQ(h.state(), "blocking_active");
  const std::string id = h.session_id();
  auto row = h.session_row(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->ios_blocked);
  EXPECT_EQ(h.engine().status().ends_at, start_ms / 1000 + 90);
  h.run_for(seconds(89));
  EXPECT_EQ(h.state(), "blocking_active");
  h.run_for(seconds(1));
  EXPECT_EQ(h.state(), "idle");
  row = h.session_row(id);
  EXPECT_EQ(*row->ended_at, start_ms + 90'000);
}

// A failed apply does not stop the session from starting; it only leaves mac_blocked false in the
// state, the status and the row. The end lifts the block without looking at that flag, so a
// restore is sent even here.
TEST_F(LifecycleTest, FailedApplyLeavesMacBlockedFalseAndTheEndStillRestores) {
  h.helper->fail_with("disk full");
  h.enter_blocking("claude");
  const std::string id = h.session_id();
  EXPECT_TRUE(h.logged("ERROR vellumtided::session: hosts: apply_blocklist failed session_id=" +
                       id + " error=helper rejected request: disk full"));
  EXPECT_FALSE(std::get<session_state::BlockingActive>(h.engine().state()).mac_blocked);
  EXPECT_FALSE(h.engine().status().mac_blocked);
  EXPECT_FALSE(h.session_row(id)->mac_blocked);

  // The helper works again before the stop, so the restore below is a request that can succeed.
  // Clearing the records leaves only what the stop itself causes.
  h.helper->succeed();
  h.helper->clear();
  h.phones->clear();
  h.phone(v1::StopBlocking{id});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_EQ(h.helper->commands(), (std::vector<std::string>{"restore"}));
  // Neither the Mac nor the phone blocked: the stop goes out, the record not.
  EXPECT_EQ(h.phones->command_types(), (std::vector<std::string>{"stop"}));
  EXPECT_TRUE(
      h.logged("skipping SessionRecord push — session had no effective blocking (mac_blocked=0 "
               "ios_blocked=0) session_id=" +
               id));
  // A stop sent by the phone ends the session early, so it does not count as completed.
  EXPECT_FALSE(h.session_row(id)->was_completed);
}

// The session starts with 14,400 s to run, is paused after 100 s and resumes at 700 s. Its end
// stays where it was, which leaves 13,700 s: still blocking after 13,699 s more and idle one
// second later.
TEST_F(LifecycleTest, PauseAndResumeKeepTheScheduledEnd) {
  h.enter_blocking("claude");
  const std::string id = h.session_id();
  const auto ends_at = std::get<session_state::BlockingActive>(h.engine().state()).ends_at;
  h.run_for(seconds(100));
  h.clear_records();

  h.phone(v1::PauseBlocking{600});
  ASSERT_EQ(h.state(), "paused");
  EXPECT_EQ(h.helper->requests(), (std::vector<testing::HelperRequest>{{"restore", id, {}}}));
  // The row keeps saying the Mac was blocked in this session.
  EXPECT_TRUE(h.session_row(id)->mac_blocked);
  EXPECT_EQ(h.audit_rows().back().operation, "session_paused");
  EXPECT_EQ(h.audit_rows().back().detail, "duration_secs=600");
  EXPECT_TRUE(h.logged("session paused session_id=" + id + " duration_s=600"));
  auto silent = h.phones->of_type("stop_silent");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_TRUE(silent[0].dual);
  const auto& paused = std::get<session_state::Paused>(h.engine().state());
  EXPECT_EQ(paused.ends_at, ends_at);
  // While paused, the status reports the end of the pause, although the state still holds the
  // session's own end. After the resume it reports the session's end again.
  EXPECT_EQ(h.engine().status().ends_at, unix_secs(h.clock->system_now()) + 600);

  h.clear_records();
  h.run_for(seconds(599));
  EXPECT_EQ(h.state(), "paused");
  h.run_for(seconds(1));
  ASSERT_EQ(h.state(), "blocking_active");
  const auto& active = std::get<session_state::BlockingActive>(h.engine().state());
  EXPECT_EQ(active.ends_at, ends_at);
  // The resume builds the new state with mac_blocked false and sets it only once the apply has
  // succeeded, so this also shows that the apply was noted.
  EXPECT_TRUE(active.mac_blocked);
  EXPECT_EQ(h.engine().status().ends_at, unix_secs(ends_at));
  EXPECT_EQ(h.helper->commands(), (std::vector<std::string>{"applyBlocklist"}));
  EXPECT_TRUE(h.session_row(id)->mac_blocked);
  EXPECT_EQ(h.audit_ops().back(), "session_resumed");
  EXPECT_TRUE(h.logged("session resumed after pause session_id=" + id));
  auto starts = h.phones->of_type("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto body = std::get<v1::StartBlocking>(*starts[0].command().body);
  EXPECT_EQ(body.expected_end_unix_ms, unix_ms(ends_at));
  EXPECT_EQ(body.trigger_source, "claude");

  // The session still ends at its original end.
  h.run_for(std::chrono::duration_cast<milliseconds>(ends_at - h.clock->system_now()) - seconds(1));
  EXPECT_EQ(h.state(), "blocking_active");
  h.run_for(seconds(1));
  EXPECT_EQ(h.state(), "idle");
}

// A pause that reaches the scheduled end ends the session when it ends, as
// the end timer would: completed, with the planned length, and without the
// block coming back or the phones being told to start for no time at all.
TEST_F(LifecycleTest, ResumeAtOrAfterTheScheduledEndEndsTheSessionWithoutBlocking) {
  struct Case {
    const char* name;
    // Length of the pause in seconds. It is at least the session's 60 s in each case, so the pause
    // timer cannot fire before the scheduled end.
    uint32_t pause_s;
    // Brings the pause to its end (the session starts with 60 s to run).
    std::function<void(EngineHarness&)> resume;
  };
  const std::vector<Case> cases = {
      {"pause timer after the end", 120, [](EngineHarness& t) { t.run_for(seconds(120)); }},
      {"pause timer exactly at the end", 60, [](EngineHarness& t) { t.run_for(seconds(60)); }},
      {"phone resume-now after the end", 600,
       [](EngineHarness& t) {
         // At 90 s the session is 30 s past its end but still paused, because pausing cancels the
         // end timer. A pause of 0 s sent now means resume at once.
         t.run_for(seconds(90));
         // A fatal failure here returns from the lambda only; the loop body goes on with its own
         // checks.
         ASSERT_EQ(t.state(), "paused");
         t.phone(v1::PauseBlocking{0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own harness, so a clock already moved on or a session already recorded
    // cannot affect the next case. The fixture's h is not used in this test.
    EngineHarness t;
    t.pair("phone-a");
    t.start_engine();
    const int64_t start_ms = t.clock->now_unix_ms();
    // Started from the phone so that the row has ios_blocked set.
    t.phone(v1::StartBlocking{"", start_ms + 60'000, "manual", "", 0});
    const std::string id = t.session_id();
    t.phone(v1::PauseBlocking{c.pause_s});
    ASSERT_EQ(t.state(), "paused");
    // Also drops the restore and the "stop_silent" that the pause sent. The single restore and
    // "stop" expected below therefore come from the end.
    t.clear_records();

    c.resume(t);
    EXPECT_EQ(t.state(), "idle");
    // Nothing is blocked again: the only helper request lifts the block.
    EXPECT_EQ(t.helper->commands(), (std::vector<std::string>{"restore"}));
    // Checked on the blocker itself as well as through the requests it sent.
    EXPECT_FALSE(t.hosts->block_in_force());
    EXPECT_TRUE(
        t.logged("pause ended after the session's scheduled end — ending session "
                 "session_id=" +
                 id));
    EXPECT_FALSE(t.logged("session resumed after pause"));
    const std::vector<std::string> ops = t.audit_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "session_resumed"), 0);
    EXPECT_EQ(ops.back(), "session_end");
    auto row = t.session_row(id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->was_completed);
    EXPECT_TRUE(row->ended_at);
    // The phones hear the end, never a start.
    EXPECT_TRUE(t.phones->of_type("start").empty());
    EXPECT_EQ(t.phones->of_type("stop").size(), 1u);
    auto records = t.phones->of_type("session_record");
    ASSERT_EQ(records.size(), 1u);
    const auto record = std::get<v1::SessionRecord>(*records[0].command().body);
    // ios_blocked makes the session count; its length is the planned one.
    EXPECT_EQ(record.duration_ms, 60'000);
    EXPECT_TRUE(record.was_completed);
    // Nothing follows.
    t.clear_records();
    // Long enough for a leftover pause or end timer to fire, the 600 s pause included, had one
    // survived the end.
    t.run_for(seconds(600));
    EXPECT_TRUE(t.helper->requests().empty());
    EXPECT_TRUE(t.phones->of_type("start").empty());
  }
}

// The lid is looked at when the pause runs out, before anything is applied, so the helper sees a
// restore and no applyBlocklist. This end counts as completed even though the pause was cut into
// the session's time.
TEST_F(LifecycleTest, ResumeWithTheLidClosedEndsTheSession) {
  h.enter_paused(600);
  const std::string id = h.session_id();
  h.helper->clear();
  h.lid_flag = true;
  h.run_for(seconds(600));
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(
      h.logged("pause resumed but lid is closed — ending session instead session_id=" + id));
  EXPECT_EQ(h.helper->commands(), (std::vector<std::string>{"restore"}));
  EXPECT_TRUE(h.session_row(id)->was_completed);
}

TEST_F(LifecycleTest, ResumeOfAnotherSessionOrOutsidePauseChangesNothing) {
  h.enter_paused(600);
  h.clear_records();
  // A late expiry that belongs to a different session. resume_session compares the ids before it
  // touches the pause timer, so the current pause goes on, and nothing is sent or logged.
  h.handle(event::PauseExpired{"another-session"});
  EXPECT_EQ(h.state(), "paused");
  EXPECT_TRUE(h.helper->requests().empty());
  EXPECT_TRUE(h.logs().empty());
}

TEST_F(LifecycleTest, EndRecordJoinsTheTriggerSetOrFallsBackToTheSource) {
  h.enter_blocking("cursor");
  const std::string id = h.session_id();
  // Detections during a session add to its trigger set rather than start another session. The set
  // is joined in sorted order, so "cursor" comes last although it started the session, and the
  // joined text replaces the source in the row.
  h.handle(event::ProcessDetected{"codex"});
  h.handle(event::ProcessDetected{"claude"});
  h.phone(v1::StopBlocking{id});
  EXPECT_EQ(h.session_row(id)->trigger_source, "claude, codex, cursor");
  auto records = h.phones->of_type("session_record");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::get<v1::SessionRecord>(*records[0].command().body).trigger_source,
            "claude, codex, cursor");

  // A "manual-auto" session whose set empties keeps its source.
  h.phones->clear();
  h.phone(v1::StartBlocking{"", 0, "manual-auto", "", 0});
  const std::string auto_id = h.session_id();
  // Removes the session's only trigger, which ends it with an empty set. Joining that would give
  // an empty string, so the end falls back to the original source for the row.
  h.handle(event::ProcessExited{"manual-auto"});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_EQ(h.session_row(auto_id)->trigger_source, "manual-auto");
}

// During grace there is no session row and no block yet, so stop_session goes straight to idle
// without calling end_session. That is why no audit entry, push or restore may appear.
TEST_F(LifecycleTest, StopDuringGraceTouchesNeitherDatabaseNorPhones) {
  h.enter_grace("claude", 30);
  const size_t audits = h.audit_rows().size();
  h.phones->clear();
  h.phone(v1::StopBlocking{""});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_EQ(h.audit_rows().size(), audits);
  EXPECT_TRUE(h.phones->pushes.empty());
  EXPECT_TRUE(h.helper->requests().empty());
  // The grace timer was cancelled with the state.
  h.run_for(seconds(60));
  EXPECT_EQ(h.state(), "idle");
  EXPECT_FALSE(h.logged("starting session"));
}

TEST_F(LifecycleTest, ShutdownEndsBlockingAndPausedSessionsOnly) {
  // Shutdown while idle only retries a hosts update that is still owed. None is, so the helper
  // hears nothing.
  h.engine().shutdown();
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.helper->requests().empty());

  h.enter_paused(600);
  const std::string id = h.session_id();
  // Puts one name in the watcher's known set. Shutdown ends the session with clear_known set, so
  // the set must be empty afterwards and the log must say that one was cleared.
  h.watcher_saw("claude");
  h.engine().shutdown();
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.session_row(id)->was_completed);
  EXPECT_TRUE(h.known_names().empty());
  EXPECT_TRUE(h.logged("clearing watcher known set so retrigger fires on next poll cleared=1"));
}

// Live Activity reuse: kept only across a sleep end with the lid closed,
// reused while last used at most 1,200 s ago and first started at most
// 43,200 s ago.
class LiveActivityTest : public LifecycleTest {
 protected:
  // Starts a session and ends it by sleep at the same virtual instant, then returns the Live
  // Activity id that session used. Because no time passes inside, the run_for between two calls is
  // exactly the gap from one start to the next, and that is the gap the idle check measures: last
  // use is stamped at a start and not at an end.
  std::string start_and_sleep_end() {
    h.enter_blocking("claude");
    std::string la = h.engine().live_activity()->la_session_id;
    h.lid_reading = true;
    h.handle(event::Sleep{});
    EXPECT_EQ(h.state(), "idle");
    EXPECT_TRUE(h.engine().live_activity());
    return la;
  }
};

// A gap of exactly 1,200 s is still allowed, and reuse moves the last use to that moment. The next
// gap of 1,201 s is one too many. The activity is then only 2,401 s old, so the idle window and
// not the maximum age causes the replacement.
TEST_F(LiveActivityTest, ReusedUpToTheIdleWindowAndReplacedAfter) {
  const int64_t first_ms = now_ms();
  const std::string la = start_and_sleep_end();
  h.run_for(seconds(1'200));
  EXPECT_EQ(start_and_sleep_end(), la);
  // Reuse renews the last use but keeps the first start time, and the phones are sent that first
  // time.
  const auto starts = h.phones->of_type("start");
  EXPECT_EQ(std::get<v1::StartBlocking>(*starts.back().command().body).la_started_at_unix_ms,
            first_ms);
  h.run_for(seconds(1'201));
  EXPECT_NE(start_and_sleep_end(), la);
}

TEST_F(LiveActivityTest, ReplacedOnceOlderThanTheMaximumAge) {
  const std::string la = start_and_sleep_end();
  // Steps of 1,200 s are the longest the idle window allows, so the activity ages without being
  // replaced for idleness. The loop brings it to 35 x 1,200 = 42,000 s.
  for (int i = 0; i < 35; ++i) {
    h.run_for(seconds(1'200));
    ASSERT_EQ(start_and_sleep_end(), la);
  }
  // 36 x 1,200 s = 43,200 s after the first start: still reused.
  h.run_for(seconds(1'200));
  ASSERT_EQ(start_and_sleep_end(), la);
  // The age is now 43,201 s while the last use was 1 s ago, so only the age limit can explain the
  // new id.
  h.run_for(seconds(1));
  EXPECT_NE(start_and_sleep_end(), la);
}

TEST_F(LiveActivityTest, AnyOtherEndClearsIt) {
  h.enter_blocking("claude");
  const std::string la = h.engine().live_activity()->la_session_id;
  h.phone(v1::StopBlocking{""});
  EXPECT_FALSE(h.engine().live_activity());
  // Ten seconds is well inside both reuse limits, so the new id below can only come from the stop
  // having cleared the old activity.
  h.run_for(seconds(10));
  h.enter_blocking("claude");
  EXPECT_NE(h.engine().live_activity()->la_session_id, la);
}

// Whitelist grants made while no session blocked still run out during a
// later session: the blocklist is sent again when each expires.
TEST_F(LifecycleTest, GrantMadeBeforeTheSessionIsReappliedWhenItRunsOut) {
  // The grant lasts 300 s and the session starts 10 s later, so it runs out 290 s into the
  // session: nothing may be sent at 289 s, and the re-apply must come one second later.
  ASSERT_TRUE(h.db->lock()->add_whitelist("reddit.com", 300'000, std::nullopt, std::nullopt).ok());
  h.run_for(seconds(10));
  h.enter_blocking("claude");
  const std::string id = h.session_id();
  // erase keeps the order of the other entries, which the comparison of the whole list depends on.
  auto without = kSeedBlocklist;
  without.erase(std::find(without.begin(), without.end(), "reddit.com"));
  ASSERT_EQ(h.helper->requests().size(), 1u);
  EXPECT_EQ(h.helper->requests()[0].domains, without);

  h.helper->clear();
  h.run_for(seconds(289));
  EXPECT_TRUE(h.helper->requests().empty());
  h.run_for(seconds(1));
  EXPECT_EQ(h.helper->requests(),
            (std::vector<testing::HelperRequest>{{"applyBlocklist", id, kSeedBlocklist}}));
}

// The grant would run out at 300 s. The session stops at 100 s and the clock goes on to 400 s,
// past the expiry, which must not put a block back when no session wants one.
TEST_F(LifecycleTest, GrantRunningOutAfterTheSessionEndedSendsNothing) {
  ASSERT_TRUE(h.db->lock()->add_whitelist("reddit.com", 300'000, std::nullopt, std::nullopt).ok());
  h.enter_blocking("claude");
  h.run_for(seconds(100));
  h.phone(v1::StopBlocking{""});
  // Drops the restore sent by the stop, so the list is empty unless the expiry sends something.
  h.helper->clear();
  h.run_for(seconds(300));
  EXPECT_TRUE(h.helper->requests().empty());
}

// The grant is made 100 s into the pause and lasts 1,000 s. At the resume, 500 s later, it has 500
// s left. Resume reads the active grants again, which is how one unknown at the session's start
// comes to be watched.
TEST_F(LifecycleTest, GrantMadeDuringAPauseIsWatchedFromTheResume) {
  h.enter_paused(600);
  const std::string id = h.session_id();
  h.run_for(seconds(100));
  ASSERT_TRUE(h.db->lock()->add_whitelist("x.com", 1'000'000, std::nullopt, std::nullopt).ok());
  h.run_for(seconds(500));  // resume
  ASSERT_EQ(h.state(), "blocking_active");
  // Drops the resume's own applyBlocklist, so the one request left at the end is the re-apply,
  // with x.com back in the list.
  h.helper->clear();
  h.run_for(seconds(499));
  EXPECT_TRUE(h.helper->requests().empty());
  h.run_for(seconds(1));
  ASSERT_EQ(h.helper->requests().size(), 1u);
  EXPECT_EQ(h.helper->requests()[0],
            (testing::HelperRequest{"applyBlocklist", id, kSeedBlocklist}));
}

// A pause is refused in three states here: idle, grace and already paused. The first pause after
// the grace period has run out into blocking is accepted, so four pauses are sent in all and three
// are rejected.
TEST_F(LifecycleTest, PauseOutsideBlockingIsRefusedAndChangesNothing) {
  h.phone(v1::PauseBlocking{600});
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: iOS Pause rejected error=can only pause from "
               "blocking_active"));
  h.enter_grace("claude", 30);
  h.phone(v1::PauseBlocking{600});
  EXPECT_EQ(h.state(), "grace_period");
  h.run_for(seconds(30));
  h.phone(v1::PauseBlocking{600});
  // A second pause with a length does not extend or restart the running one; it is rejected and
  // the state stays paused.
  h.phone(v1::PauseBlocking{600});
  EXPECT_EQ(h.state(), "paused");
  EXPECT_EQ(h.count_logged("iOS Pause rejected"), 3u);
}

}  // namespace
}  // namespace vt
