// The engine's timers on virtual time: the ticker, grace timers and their
// cancellation, and stale timer events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::seconds;
using testing::EngineHarness;

std::vector<AgentEvent> without_ticks(std::vector<AgentEvent> events) {
  std::erase_if(events, [](const AgentEvent& e) { return std::holds_alternative<event::Tick>(e); });
  return events;
}

TEST(TimersTest, FirstTickComesSixtySecondsAfterConstruction) {
  EngineHarness h;
  h.start_engine();
  h.scheduler->advance(seconds(59));
  EXPECT_TRUE(h.take_events().empty());
  h.scheduler->advance(seconds(1));
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Tick>(events[0]));
  // Each Tick the engine handled is followed by the next a period later.
  for (int i = 0; i < 2; ++i) {
    h.handle(std::move(events[0]));
    h.scheduler->advance(seconds(59));
    EXPECT_TRUE(h.take_events().empty());
    h.scheduler->advance(seconds(1));
    events = h.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::Tick>(events[0]));
  }
}

// While the engine is held, Ticks do not pile up in the channel: one
// waits, and the ticker never waits for room in a full channel.
TEST(TimersTest, OnePendingTickIsEnoughWhileTheEngineIsHeld) {
  EngineHarness h;
  h.start_engine();
  h.scheduler->advance(seconds(60 * 10));
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Tick>(events[0]));

  // Handled: the next period brings the next Tick.
  h.handle(std::move(events[0]));
  h.scheduler->advance(seconds(60));
  EXPECT_EQ(h.take_events().size(), 1u);
  h.handle(event::Tick{});

  // A full channel: the ticker skips its Tick instead of waiting, and
  // sends again once there is room.
  while (h.events->try_send(event::Wake{})) {
  }
  h.scheduler->advance(seconds(60));                         // returns: the timer thread is free
  EXPECT_EQ(h.take_events().size(), kEventChannelCapacity);  // the Wakes alone
  h.scheduler->advance(seconds(60));
  events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Tick>(events[0]));
}

TEST(TimersTest, TickerEndsWhenTheChannelCloses) {
  EngineHarness h;
  h.start_engine();
  h.events->close();
  h.scheduler->advance(seconds(60));
  EXPECT_EQ(h.scheduler->pending(), 0u);
}

TEST(TimersTest, ZeroGraceFiresAtOnce) {
  EngineHarness h;
  h.start_engine();
  h.enter_grace("claude", 0);
  h.scheduler->run_due();
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::GraceExpired>(events[0]).process, "claude");
}

TEST(TimersTest, ReplacedStateCancelsItsTimer) {
  EngineHarness h;
  h.start_engine();
  h.enter_grace("claude", 30);
  h.handle(event::ProcessExited{"claude"});
  h.scheduler->advance(seconds(30));
  EXPECT_TRUE(h.take_events().empty());

  // Ending a session before its end timer: no DurationReached.
  h.phone(v1::StartBlocking{"", h.clock->now_unix_ms() + 10'000, "", "", 0});
  h.phone(v1::StopBlocking{});
  h.scheduler->advance(seconds(10));
  EXPECT_TRUE(without_ticks(h.take_events()).empty());

  // Pausing cancels the end timer too; the pause timer takes over.
  h.phone(v1::StartBlocking{"", h.clock->now_unix_ms() + 10'000, "", "", 0});
  h.phone(v1::PauseBlocking{20});
  h.scheduler->advance(seconds(19));
  EXPECT_TRUE(without_ticks(h.take_events()).empty());
  h.scheduler->advance(seconds(1));
  auto events = without_ticks(h.take_events());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::PauseExpired>(events[0]).session_id, h.session_id());
}

// A cancelled timer is unregistered at once, event and all, instead of
// waiting out its delay: start and stop of year-long sessions and pauses
// leave no timer behind.
TEST(TimersTest, CancelledLongTimersAreReleasedAtOnce) {
  EngineHarness h;
  h.start_engine();
  const size_t ticker_only = h.scheduler->pending();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(h.request(cli_request::Start{MAX_LENGTH_S, "manual"}).success);
    EXPECT_EQ(h.scheduler->pending(), ticker_only + 1);
    h.phone(v1::PauseBlocking{MAX_LENGTH_S});
    ASSERT_EQ(h.state(), "paused");
    EXPECT_EQ(h.scheduler->pending(), ticker_only + 1);
    EXPECT_TRUE(h.request(cli_request::Stop{}).success);
    EXPECT_EQ(h.scheduler->pending(), ticker_only);
  }
  h.enter_grace("claude", 3600);
  EXPECT_EQ(h.scheduler->pending(), ticker_only + 1);
  h.handle(event::ProcessExited{"claude"});
  EXPECT_EQ(h.scheduler->pending(), ticker_only);
}

// A timer whose event finds the channel full never waits for room: the
// timer thread stays free for the other timers, the event follows once there
// is room, and a timer cancelled meanwhile posts nothing.
TEST(TimersTest, TimerEventsWaitForRoomWithoutHoldingTheTimerThread) {
  EngineHarness h;
  h.start_engine();
  EXPECT_TRUE(h.request(cli_request::Start{10, "manual"}).success);
  const std::string session = h.session_id();
  while (h.events->try_send(event::Wake{})) {
  }

  h.scheduler->advance(seconds(10));  // returns: nothing waits on the channel
  EXPECT_EQ(h.take_events().size(), kEventChannelCapacity);  // the Wakes alone
  h.scheduler->advance(std::chrono::milliseconds(100));
  auto events = without_ticks(h.take_events());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::DurationReached>(events[0]).session_id, session);
  h.handle(std::move(events[0]));
  ASSERT_EQ(h.state(), "idle");

  // Cancelled while waiting for room: never posted.
  h.enter_paused(30);
  while (h.events->try_send(event::Wake{})) {
  }
  h.scheduler->advance(seconds(30));
  EXPECT_EQ(h.take_events().size(), kEventChannelCapacity);
  EXPECT_TRUE(h.request(cli_request::Stop{}).success);
  h.scheduler->advance(seconds(1));
  EXPECT_TRUE(without_ticks(h.take_events()).empty());
}

TEST(TimersTest, AlreadyQueuedTimerEventIsDroppedAsStale) {
  EngineHarness h;
  h.start_engine();
  h.enter_grace("claude", 0);
  h.scheduler->run_due();  // GraceExpired queued
  h.handle(event::ProcessExited{"claude"});
  h.enter_grace("codex", 30);
  h.clear_records();
  h.pump();  // the queued GraceExpired(claude) meets GracePeriod(codex)
  EXPECT_EQ(h.state(), "grace_period");
  EXPECT_TRUE(h.logs().empty());
}

TEST(TimersTest, WakeEndsASessionWhoseEndPassedDuringSleep) {
  EngineHarness h;
  h.start_engine();
  h.phone(v1::StartBlocking{"", h.clock->now_unix_ms() + 60'000, "", "", 0});
  const std::string id = h.session_id();
  // The wall clock moves on while the monotonic timers stand still.
  h.clock->set_system_time(h.clock->system_now() + seconds(59));
  h.handle(event::Wake{});
  EXPECT_EQ(h.state(), "blocking_active");
  h.clock->set_system_time(h.clock->system_now() + seconds(1));
  h.handle(event::Wake{});
  EXPECT_EQ(h.state(), "idle");
  // Ended before the Wake is handled, as its end timer would end it.
  EXPECT_TRUE(h.logged("session duration reached session_id=" + id));
  EXPECT_TRUE(h.session_row(id)->was_completed);
}

TEST(TimersTest, WakeOutsideASessionClearsTheKnownSetButKeepsTheGrace) {
  EngineHarness h;
  h.start_engine();
  h.enter_grace("claude", 30);
  h.watcher_saw("claude");
  h.watcher_saw("codex");
  h.handle(event::Wake{});
  EXPECT_EQ(h.state(), "grace_period");
  EXPECT_TRUE(h.known_names().empty());
  EXPECT_TRUE(
      h.logged("INFO vellumtided::session: wake from sleep — clearing stale watcher known "
               "set cleared=2"));
}

// A grace period cancelled because its process went away forgets only the
// triggers it passed over (reported while it ran), so the watcher reports
// them again; a trigger known before it, such as the process of a session
// the user stopped, stays known and starts nothing.
TEST(TimersTest, GraceCancelledByItsProcessGoingForgetsOnlyWhatItPassedOver) {
  struct Case {
    const char* name;
    std::function<void(EngineHarness&)> before;  // ends in a grace period for "slowtool"
    std::set<std::string> known_after;
    const char* log;  // empty: no forgetting is logged
  };
  const std::vector<Case> cases = {
      {"a trigger seen during the grace period",
       [](EngineHarness& h) {
         h.enter_grace("slowtool", 30);
         h.watcher_saw("fasttool");
         h.handle(event::ProcessDetected{"fasttool"});  // passed over: the grace period runs
       },
       {},
       "INFO vellumtided::session: forgetting triggers seen during the grace period so they are "
       "seen again forgotten=1"},
      {"a session the user stopped",
       [](EngineHarness& h) {
         h.enter_blocking("claude");
         h.watcher_saw("claude");
         ASSERT_TRUE(h.request(cli_request::Stop{}).success);
         h.enter_grace("slowtool", 30);
       },
       {"claude"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.start_engine();
    c.before(h);
    ASSERT_EQ(h.state(), "grace_period");
    h.handle(event::ProcessExited{"slowtool"});
    EXPECT_EQ(h.state(), "idle");
    EXPECT_EQ(h.known_names(), c.known_after);
    if (*c.log) {
      EXPECT_TRUE(h.logged(c.log));
    } else {
      EXPECT_FALSE(h.logged("forgetting triggers"));
    }
    // Nothing else starts a session on its own.
    h.run_for(seconds(120));
    EXPECT_EQ(h.state(), "idle");
  }
}

TEST(TimersTest, SleepWithTheLidOpenKeepsTheSessionAndUnknownCountsAsClosed) {
  EngineHarness h;
  h.start_engine();
  h.enter_blocking("claude");
  h.lid_reading = false;
  h.handle(event::Sleep{});
  EXPECT_EQ(h.state(), "blocking_active");
  EXPECT_TRUE(h.logged("idle/display sleep, lid open — keeping session (shields stay up)"));
  h.lid_reading = std::nullopt;
  h.handle(event::Sleep{});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.engine().live_activity());
  EXPECT_EQ(h.sleep_acks, 2);
}

TEST(TimersTest, SleepDuringGraceEmptiesTheKnownSetWithoutCount) {
  EngineHarness h;
  h.start_engine();
  h.enter_grace("claude", 30);
  h.watcher_saw("claude");
  h.handle(event::Sleep{});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.known_names().empty());
  EXPECT_FALSE(h.logged("cleared="));
}

TEST(TimersTest, GraceStartRespectsTheLidAndTheDisabledFlag) {
  EngineHarness h;
  h.start_engine();
  h.lid_flag = true;
  h.handle(event::ProcessDetected{"claude"});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(
      h.logged("DEBUG vellumtided::session: process detected but lid is closed — ignoring "
               "process=claude"));
  h.lid_flag = false;
  ASSERT_TRUE(h.db->lock()->set_setting("disabled", "1").ok());
  h.handle(event::ProcessDetected{"claude"});
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.logged("process detected but vellumtide is disabled — ignoring process=claude"));
}

TEST(TimersTest, GraceExpiryChecksLidDisabledAndPanicInThatOrder) {
  struct Row {
    bool lid, disabled, panic;
    std::string log;
  };
  for (const Row& row : std::vector<Row>{
           {true, true, true,
            "INFO vellumtided::session: grace expired but lid is closed — returning to idle"},
           {false, true, true,
            "DEBUG vellumtided::session: grace expired but vellumtide is disabled — returning to "
            "idle"},
           {false, false, true,
            "INFO vellumtided::session: grace expired but panic window is active — skipping"}}) {
    EngineHarness h;
    h.start_engine();
    h.enter_grace("claude", 30);
    h.lid_flag = row.lid;
    if (row.disabled) {
      ASSERT_TRUE(h.db->lock()->set_setting("disabled", "1").ok());
    }
    if (row.panic) {
      ASSERT_TRUE(h.db->lock()->set_panic_until(h.clock->now_unix_ms() + 600'000).ok());
    }
    h.run_for(seconds(30));
    EXPECT_EQ(h.state(), "idle");
    EXPECT_TRUE(h.logged(row.log + " process=claude")) << row.log;
  }
}

// The panic text promises a pause of 10 minutes: a trigger process still
// running when the window ends starts a session again, whether the panic
// stopped its session or its grace expired inside the window.
TEST(TimersTest, PanicWindowEndRearmsTriggerProcessesStillRunning) {
  const std::vector<std::pair<std::string, std::function<void(EngineHarness&)>>> ways = {
      {"panic stops the session",
       [](EngineHarness& h) {
         h.enter_blocking("claude");
         h.watcher_saw("claude");
         h.request(cli_request::Panic{});
       }},
      {"grace expires inside the window",
       [](EngineHarness& h) {
         h.request(cli_request::Panic{});
         h.watcher_saw("claude");
         h.enter_grace("claude", 0);
         h.run_for(seconds(0));
       }},
  };
  for (const auto& [name, panic] : ways) {
    SCOPED_TRACE(name);
    EngineHarness h;
    h.start_engine();
    panic(h);
    ASSERT_EQ(h.state(), "idle");
    // Inside the window nothing is re-armed.
    h.run_for(seconds(599));
    EXPECT_EQ(h.known_names(), (std::set<std::string>{"claude"}));
    // The first Tick after it: the watcher's next poll reports claude again.
    h.run_for(seconds(60));
    EXPECT_TRUE(h.known_names().empty());
    EXPECT_TRUE(
        h.logged("INFO vellumtided::session: panic window over — clearing watcher known set so "
                 "retrigger fires cleared=1"));
    h.enter_grace("claude", 0);
    h.run_for(seconds(0));
    EXPECT_EQ(h.state(), "blocking_active");
    // Once only.
    h.watcher_saw("claude");
    h.run_for(seconds(180));
    EXPECT_EQ(h.count_logged("panic window over"), 1u);
    EXPECT_FALSE(h.known_names().empty());
  }
}

TEST(TimersTest, EnableRearmsTriggerProcessesSeenWhileDisabled) {
  EngineHarness h;
  h.start_engine();
  ASSERT_TRUE(h.db->lock()->set_setting("disabled", "1").ok());
  h.watcher_saw("claude");
  h.handle(event::ProcessDetected{"claude"});
  ASSERT_EQ(h.state(), "idle");
  h.request(cli_request::Enable{});
  EXPECT_TRUE(h.known_names().empty());
  EXPECT_TRUE(
      h.logged("INFO vellumtided::session: clearing watcher known set so running triggers start "
               "sessions again cleared=1"));

  // Enabling what is not disabled changes nothing: a running trigger whose
  // session the user stopped stays known and starts nothing.
  h.watcher_saw("claude");
  h.request(cli_request::Enable{});
  EXPECT_EQ(h.known_names(), std::set<std::string>{"claude"});
}

}  // namespace
}  // namespace vt
