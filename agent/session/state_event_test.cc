// Every event against every state the engine rests in between events: next
// state, hosts calls, pushes, audit rows and log lines. A row that expects
// no log line also checks that nothing at all was logged (stale events are
// dropped silently).
#include <gtest/gtest.h>

#include <functional>

#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using testing::EngineHarness;
using Strings = std::vector<std::string>;

// Unblocking has no entry because it lasts only while end_session runs, so no event can find the
// engine in it.
enum class From { kIdle, kGrace, kBlocking, kPaused };

// One row of the table. The helper, pushes and audits lists are compared whole, so an extra,
// missing or reordered entry fails the row, while logs holds fragments that may appear in any
// order among other lines.
struct Case {
  std::string name;
  From from;
  // Takes the harness because a session's id is known only once the starting state has been
  // entered.
  std::function<AgentEvent(EngineHarness&)> make;
  std::string next;
  Strings helper;  // helper commands, in order
  Strings pushes;  // command types, in order
  Strings audits;  // new audit operations, in order
  Strings logs;    // each must appear in some line
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The command carries the harness clock's current time, so it is not dropped as older than
// REPLAY_WINDOW_MS. The id is built from the same instant: two commands made without moving the
// clock share one id, which is enough here because each test hands the engine a single event.
AgentEvent phone_cmd(EngineHarness& h, v1::Body body) {
  return event::PhoneCommand{testing::phone_command(
      std::move(body), h.clock->now_unix_ms(), "cmd-" + std::to_string(h.clock->now_unix_ms()))};
}

// A retry carries bytes that are already encoded, so the test encodes a whole Command itself
// instead of passing a body.
std::vector<uint8_t> start_payload(const std::string& session_id) {
  return v1::Command{"retry-cmd", v1::StartBlocking{session_id, 1, "claude", "", 0}, 1}
      .encode_to_vec();
}

// The pushes of a session end that had effect: the phone is told to stop before it gets the
// session's record.
const Strings kEnd = {"stop", "session_record"};

// The table is built before any test body runs, when there is no harness yet. Rows therefore hold
// functions that make their event later, not finished events.
std::vector<Case> cases() {
  auto detected = [](std::string p) {
    // The name is captured by value because the inner function outlives this call. The written
    // return type turns the single event into the variant that Case::make expects.
    return [p](EngineHarness&) -> AgentEvent { return event::ProcessDetected{p}; };
  };
  auto exited = [](std::string p) {
    return [p](EngineHarness&) -> AgentEvent { return event::ProcessExited{p}; };
  };
  // The name decides whether the event is current: in a grace period for claude, an expiry for
  // claude starts the session and one for codex changes nothing.
  auto grace_expired = [](std::string p) {
    return [p](EngineHarness&) -> AgentEvent { return event::GraceExpired{p}; };
  };
  // Uses the current session's own id, or "none" where the harness has no id. The DurationPaused
  // row shows that a matching id is not enough: a paused session is not ended by this event.
  auto duration_current = [](EngineHarness& h) -> AgentEvent {
    return event::DurationReached{h.session_id().empty() ? "none" : h.session_id()};
  };
  // Stands for a timer left over from another session, which must not end the one that runs now.
  auto duration_other = [](EngineHarness&) -> AgentEvent {
    return event::DurationReached{"other"};
  };
  // In the blocking state the id matches as well, yet nothing may happen, since only a paused
  // session can be resumed.
  auto pause_expired = [](EngineHarness& h) -> AgentEvent {
    return event::PauseExpired{h.session_id().empty() ? "none" : h.session_id()};
  };
  // The id "any" belongs to no session here, and the rows still expect the running or paused
  // session to end: a stop from the phone is not matched by id.
  auto stop = [](EngineHarness& h) { return phone_cmd(h, v1::StopBlocking{"any"}); };
  // An empty body names no end, so StartIdle expects duration_s=None in the log, and the session
  // gets the default length.
  auto start = [](EngineHarness& h) { return phone_cmd(h, v1::StartBlocking{}); };
  // The length is in seconds, as the duration_s=600 expected by PauseBlocking shows.
  auto pause = [](EngineHarness& h) { return phone_cmd(h, v1::PauseBlocking{600}); };
  auto connected = [](EngineHarness&) -> AgentEvent { return event::PhoneConnected{"phone-a"}; };
  auto wake = [](EngineHarness&) -> AgentEvent { return event::Wake{}; };
  auto sleep = [](EngineHarness&) -> AgentEvent { return event::Sleep{}; };
  auto tick = [](EngineHarness&) -> AgentEvent { return event::Tick{}; };
  // The event and its payload name the same session, so only the state decides: the push is
  // repeated while that session blocks and dropped without a log line otherwise.
  auto retry = [](EngineHarness& h) -> AgentEvent {
    const std::string id = h.session_id().empty() ? "none" : h.session_id();
    return event::SignalRetry{id, start_payload(id), 1};
  };

  // Shared by the idle, grace and paused rows, because a reconnecting phone is told to stop
  // whenever nothing blocks at that moment.
  const std::string reconnect_idle =
      "iOS reconnected — replaying StopBlocking (idle) device_id=phone-a";
  // Only the beginning of the line; rows add the counts. They are zero even while a session
  // blocks, because a running session is not yet a closed one to send.
  const std::string backfill =
      "iOS reconnected — backfilled recent session records device_id=phone-a";

  // Values follow the order of Case: name, starting state, event, next state, helper commands,
  // pushes, audits, logs. StartPaused shows how a chain reads: the paused session ends first
  // (restore, then stop and session_record, audited as session_end), and only then does the new
  // one start (applyBlocklist, start, session_start). Ending a paused session expects a restore
  // although the pause already sent one.
  return {
      // ProcessDetected
      {"DetectedIdle",
       From::kIdle,
       detected("codex"),
       "grace_period",
       {},
       {},
       {},
       {"INFO vellumtided::session: grace period started process=codex grace_s=30"}},
      {"DetectedGrace", From::kGrace, detected("codex"), "grace_period", {}, {}, {}, {}},
      {"DetectedBlocking", From::kBlocking, detected("codex"), "blocking_active", {}, {}, {}, {}},
      {"DetectedPaused", From::kPaused, detected("codex"), "paused", {}, {}, {}, {}},
      // ProcessExited
      {"ExitedIdle", From::kIdle, exited("claude"), "idle", {}, {}, {}, {}},
      {"ExitedGraceSame",
       From::kGrace,
       exited("claude"),
       "idle",
       {},
       {},
       {},
       {"INFO vellumtided::session: process gone during grace — cancelling process=claude"}},
      {"ExitedGraceOther", From::kGrace, exited("codex"), "grace_period", {}, {}, {}, {}},
      {"ExitedBlockingSource",
       From::kBlocking,
       exited("claude"),
       "idle",
       {"restore"},
       kEnd,
       {"session_end"},
       {"INFO vellumtided::session: process gone while blocking — ending session process=claude "
        "source=claude",
        "session ended → idle"}},
      {"ExitedBlockingOther",
       From::kBlocking,
       exited("codex"),
       "blocking_active",
       {},
       {},
       {},
       {"DEBUG vellumtided::session: process gone but session was started by a different trigger — "
        "ignoring process=codex source=claude"}},
      // The session's own trigger going away ends a paused session too, so
      // that the resume cannot bring the block back for stopped work.
      {"ExitedPausedSource",
       From::kPaused,
       exited("claude"),
       "idle",
       {"restore"},
       kEnd,
       {"session_end"},
       {"INFO vellumtided::session: process gone while paused — ending session process=claude "
        "source=claude",
        "session ended → idle"}},
      {"ExitedPausedOther",
       From::kPaused,
       exited("codex"),
       "paused",
       {},
       {},
       {},
       {"DEBUG vellumtided::session: process gone but session was started by a different trigger — "
        "ignoring process=codex source=claude"}},
      // GraceExpired
      {"GraceExpiredIdle", From::kIdle, grace_expired("claude"), "idle", {}, {}, {}, {}},
      {"GraceExpiredGraceSame",
       From::kGrace,
       grace_expired("claude"),
       "blocking_active",
       {"applyBlocklist"},
       {"start"},
       {"session_start"},
       {"starting session", "source=claude"}},
      {"GraceExpiredGraceOther",
       From::kGrace,
       grace_expired("codex"),
       "grace_period",
       {},
       {},
       {},
       {}},
      {"GraceExpiredBlocking",
       From::kBlocking,
       grace_expired("claude"),
       "blocking_active",
       {},
       {},
       {},
       {}},
      {"GraceExpiredPaused", From::kPaused, grace_expired("claude"), "paused", {}, {}, {}, {}},
      // DurationReached
      {"DurationIdle", From::kIdle, duration_current, "idle", {}, {}, {}, {}},
      {"DurationGrace", From::kGrace, duration_current, "grace_period", {}, {}, {}, {}},
      {"DurationBlockingSame",
       From::kBlocking,
       duration_current,
       "idle",
       {"restore"},
       kEnd,
       {"session_end"},
       {"INFO vellumtided::session: session duration reached session_id="}},
      {"DurationBlockingOther", From::kBlocking, duration_other, "blocking_active", {}, {}, {}, {}},
      {"DurationPaused", From::kPaused, duration_current, "paused", {}, {}, {}, {}},
      // PauseExpired
      {"PauseExpiredIdle", From::kIdle, pause_expired, "idle", {}, {}, {}, {}},
      {"PauseExpiredGrace", From::kGrace, pause_expired, "grace_period", {}, {}, {}, {}},
      {"PauseExpiredBlocking", From::kBlocking, pause_expired, "blocking_active", {}, {}, {}, {}},
      {"PauseExpiredPausedSame",
       From::kPaused,
       pause_expired,
       "blocking_active",
       {"applyBlocklist"},
       {"start"},
       {"session_resumed"},
       {"session resumed after pause"}},
      // PhoneCommand StopBlocking
      {"StopIdle",
       From::kIdle,
       stop,
       "idle",
       {},
       {},
       {},
       {"INFO vellumtided::session: iOS StopBlocking accepted command_id="}},
      {"StopGrace", From::kGrace, stop, "idle", {}, {}, {}, {"iOS StopBlocking accepted"}},
      {"StopBlocking",
       From::kBlocking,
       stop,
       "idle",
       {"restore"},
       kEnd,
       {"session_end"},
       {"iOS StopBlocking accepted", "session_id=any", "stopping session", "completed=false"}},
      // A session that blocked before its pause had effect: its record goes
      // to the phone.
      {"StopPaused",
       From::kPaused,
       stop,
       "idle",
       {"restore"},
       kEnd,
       {"session_end"},
       {"iOS StopBlocking accepted", "session ended → idle"}},
      // PhoneCommand StartBlocking
      {"StartIdle",
       From::kIdle,
       start,
       "blocking_active",
       {"applyBlocklist"},
       {"start"},
       {"session_start"},
       {"iOS StartBlocking accepted", "source=ios duration_s=None"}},
      {"StartGrace",
       From::kGrace,
       start,
       "blocking_active",
       {"applyBlocklist"},
       {"start"},
       {"session_start"},
       {"iOS StartBlocking accepted"}},
      {"StartBlocking",
       From::kBlocking,
       start,
       "blocking_active",
       {},
       {},
       {},
       {"INFO vellumtided::session: iOS StartBlocking ignored — session already active"}},
      {"StartPaused",
       From::kPaused,
       start,
       "blocking_active",
       {"restore", "applyBlocklist"},
       {"stop", "session_record", "start"},
       {"session_end", "session_start"},
       {"iOS StartBlocking arrived during pause — ending pause + starting fresh session"}},
      // PhoneCommand PauseBlocking
      {"PauseIdle",
       From::kIdle,
       pause,
       "idle",
       {},
       {},
       {},
       {"WARN vellumtided::session: iOS Pause rejected error=can only pause from blocking_active"}},
      {"PauseGrace", From::kGrace, pause, "grace_period", {}, {}, {}, {"iOS Pause rejected"}},
      {"PauseBlocking",
       From::kBlocking,
       pause,
       "paused",
       {"restore"},
       {"stop_silent"},
       {"session_paused"},
       {"iOS PauseBlocking accepted", "duration_s=600", "session paused"}},
      {"PausePaused", From::kPaused, pause, "paused", {}, {}, {}, {"iOS Pause rejected"}},
      // PhoneConnected
      {"ConnectedIdle",
       From::kIdle,
       connected,
       "idle",
       {},
       {"stop_silent"},
       {},
       {reconnect_idle, backfill + " sent=0 skipped_no_blocking=0"}},
      {"ConnectedGrace",
       From::kGrace,
       connected,
       "grace_period",
       {},
       {"stop_silent"},
       {},
       {reconnect_idle}},
      {"ConnectedBlocking",
       From::kBlocking,
       connected,
       "blocking_active",
       {},
       {"start"},
       {},
       {"iOS reconnected — replaying active StartBlocking device_id=phone-a session_id=",
        backfill + " sent=0 skipped_no_blocking=0"}},
      {"ConnectedPaused",
       From::kPaused,
       connected,
       "paused",
       {},
       {"stop_silent"},
       {},
       {reconnect_idle}},
      // Wake
      {"WakeIdle", From::kIdle, wake, "idle", {}, {}, {}, {}},
      {"WakeGrace", From::kGrace, wake, "grace_period", {}, {}, {}, {}},
      {"WakeBlocking",
       From::kBlocking,
       wake,
       "blocking_active",
       {},
       {},
       {},
       {"INFO vellumtided::session: wake — session survived idle sleep, continuing session_id="}},
      {"WakePaused",
       From::kPaused,
       wake,
       "paused",
       {},
       {},
       {},
       {"INFO vellumtided::session: wake — paused session survived idle sleep, continuing"}},
      // Sleep (the lid reads closed)
      {"SleepIdle", From::kIdle, sleep, "idle", {}, {}, {}, {}},
      {"SleepGrace",
       From::kGrace,
       sleep,
       "idle",
       {},
       {},
       {},
       {"INFO vellumtided::session: mac going to sleep during grace period — cancelling"}},
      {"SleepBlocking",
       From::kBlocking,
       sleep,
       "idle",
       {"restore"},
       kEnd,
       {"session_end"},
       {"INFO vellumtided::session: lid closed — ending session before suspend session_id="}},
      {"SleepPaused",
       From::kPaused,
       sleep,
       "idle",
       {"restore"},
       kEnd,
       {"session_end"},
       {"lid closed — ending session before suspend"}},
      // Tick (lid open)
      {"TickIdle", From::kIdle, tick, "idle", {}, {"ping"}, {}, {"signal_ios: delivered"}},
      {"TickGrace",
       From::kGrace,
       tick,
       "grace_period",
       {},
       {"ping"},
       {},
       {"signal_ios: delivered"}},
      {"TickBlocking",
       From::kBlocking,
       tick,
       "blocking_active",
       {},
       {"ping"},
       {},
       {"signal_ios: delivered"}},
      {"TickPaused", From::kPaused, tick, "paused", {}, {"ping"}, {}, {"signal_ios: delivered"}},
      // SignalRetry
      {"RetryIdle", From::kIdle, retry, "idle", {}, {}, {}, {}},
      {"RetryGrace", From::kGrace, retry, "grace_period", {}, {}, {}, {}},
      {"RetryBlockingSame",
       From::kBlocking,
       retry,
       "blocking_active",
       {},
       {"start"},
       {},
       {"INFO vellumtided::session: signal_ios: retrying start (attempt 1) session_id="}},
      {"RetryPaused", From::kPaused, retry, "paused", {}, {}, {}, {}},
  };
}

// Holds no state of its own; each row builds a fresh harness in the test body, so no row depends
// on another.
class StateEventTest : public ::testing::TestWithParam<Case> {};

// Brings a new engine into the row's starting state, forgets what that produced, handles exactly
// one event and compares every recorded effect.
TEST_P(StateEventTest, Transition) {
  const Case& c = GetParam();
  EngineHarness h;
  // Without a paired phone there would be nobody to push to, and the expected pushes could not
  // appear. The PhoneConnected rows use the same id.
  h.pair("phone-a");
  h.start_engine();
  h.lid_reading = true;  // a Sleep finds the lid closed
  switch (c.from) {
    case From::kIdle:
      break;
    case From::kGrace:
      // The grace and blocking states are entered for claude, so in the rows claude is the
      // session's own trigger and codex is another one.
      h.enter_grace("claude", 30);
      break;
    case From::kBlocking:
      h.enter_blocking("claude");
      break;
    case From::kPaused:
      h.enter_paused(600);
      break;
  }
  // DetectedIdle expects grace_s=30 in its log line, so the setting is fixed here. A failure stops
  // the test, as the comparisons below would mean nothing.
  ASSERT_TRUE(h.db->lock()->set_grace_all(30).ok());
  // Entering a state can write audit rows of its own. If the set-up left 2, only the rows from
  // index 2 on belong to the event.
  const size_t audits_before = h.audit_rows().size();
  // Needed after the set-up: entering the blocking state sends applyBlocklist and start, which
  // would otherwise show up in the exact comparisons below.
  h.clear_records();

  // The event is made only now, so it picks up the id of the session just entered.
  h.handle(c.make(h));

  EXPECT_EQ(h.state(), c.next);
  EXPECT_EQ(h.helper->commands(), c.helper);
  EXPECT_EQ(h.phones->command_types(), c.pushes);
  Strings audits;
  const Strings all = h.audit_ops();
  // Skips the rows counted before the event and keeps the new ones in the order they were written.
  for (size_t i = audits_before; i < all.size(); ++i) audits.push_back(all[i]);
  EXPECT_EQ(audits, c.audits);
  // Checks presence only; a row that lists some text does not fail on additional lines.
  for (const std::string& text : c.logs) EXPECT_TRUE(h.logged(text)) << "missing log: " << text;
  if (c.logs.empty()) {
    // The streamed part is evaluated only when the check fails, so front() is not reached while
    // the list is empty.
    EXPECT_TRUE(h.logs().empty()) << "unexpected log: " << h.logs().front();
  }
  // Sleep is acknowledged whatever the state; nothing else acknowledges.
  const bool is_sleep = std::holds_alternative<event::Sleep>(c.make(h));
  // The event is made a second time only to learn its type and never reaches the engine, so an id
  // that changed during handling does not matter.
  EXPECT_EQ(h.sleep_acks, is_sleep ? 1 : 0);
  // No timer event was posted by the handling itself (grace 30 s, end and
  // pause timers far off).
  EXPECT_TRUE(h.take_events().empty());
}

INSTANTIATE_TEST_SUITE_P(AllStates, StateEventTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores. A row then runs as
                           // AllStates/StateEventTest.Transition/StopPaused, which can be used as
                           // a filter.
                           return info.param.name;
                         });

}  // namespace
}  // namespace vt
