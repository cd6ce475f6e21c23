// A session's deadlines hold however long the engine was kept from its
// events: what fell due while it was held is carried out before the next
// event, and a start or resume whose apply waited on the helper past the
// scheduled end ends the session at once. On virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EngineHarness;

// The engine is held for `d` (a helper call hangs) with its channel full:
// every timer that falls due meanwhile finds no room for its event. The
// filler is then taken away, so the next event the engine sees is the one
// the test hands it, as the first request to find room would be.
void hold_engine(EngineHarness& h, milliseconds d) {
  while (h.events->try_send(event::Tick{})) {
  }
  h.scheduler->advance(d);
  for (const AgentEvent& e : h.take_events()) {
    ASSERT_TRUE(std::holds_alternative<event::Tick>(e)) << "a timer event got into a full channel";
  }
}

// The reply's text, ok or error.
std::string message_of(const IpcResponse& r) {
  return r.success ? r.message.value_or("") : r.error_text.value_or("");
}

TEST(OverdueTest, WhatFellDueWhileTheEngineWasHeldComesBeforeTheNextRequest) {
  struct Case {
    const char* name;
    // Puts the engine in the state the hold starts from (a 10 s session).
    std::function<void(EngineHarness&)> setup;
    milliseconds hold;
    CliRequest request;
    bool reply_ok;
    std::string reply;
    // The state after the request, and whether the first session ended
    // (completed) before it.
    std::string state_after;
    bool first_session_ended;
    // The helper's requests from the hold on.
    std::vector<std::string> helper_commands;
  };
  auto blocking = [](EngineHarness& t) {
    ASSERT_EQ(message_of(t.request(cli_request::Start{10, "manual"})), "session started");
  };
  auto paused_for = [](uint64_t pause_s) {
    return [pause_s](EngineHarness& t) {
      ASSERT_EQ(message_of(t.request(cli_request::Start{10, "manual"})), "session started");
      ASSERT_EQ(message_of(t.request(cli_request::Pause{pause_s})),
                "session paused for " + std::to_string(pause_s) + "s");
    };
  };
  const std::vector<Case> cases = {
      {"pause asked 3 s after the end",
       blocking,
       seconds(13),
       cli_request::Pause{600},
       false,
       "can only pause from blocking_active",
       "idle",
       true,
       {"restore"}},
      {"start asked after the end",
       blocking,
       seconds(13),
       cli_request::Start{600, "manual"},
       true,
       "session started",
       "blocking_active",
       true,
       {"restore", "applyBlocklist"}},
      {"pause asked exactly at the end",
       blocking,
       seconds(10),
       cli_request::Pause{600},
       false,
       "can only pause from blocking_active",
       "idle",
       true,
       {"restore"}},
      {"pause asked just before the end",
       blocking,
       milliseconds(9'999),
       cli_request::Pause{600},
       true,
       "session paused for 600s",
       "paused",
       false,
       {"restore"}},
      // The pause ends first: the session blocks again, and can be paused.
      {"pause asked after a pause's end",
       paused_for(4),
       seconds(5),
       cli_request::Pause{60},
       true,
       "session paused for 60s",
       "paused",
       false,
       {"applyBlocklist", "restore"}},
      // A pause past the session's end ends it when it ends.
      {"start asked after a pause's and the session's end",
       paused_for(30),
       seconds(40),
       cli_request::Start{600, "manual"},
       true,
       "session started",
       "blocking_active",
       true,
       {"restore", "applyBlocklist"}},
  };
  // One case per call: a failed ASSERT ends only its own case.
  auto check = [&](const Case& c) {
    EngineHarness t;
    t.start_engine();
    const int64_t start_ms = t.clock->now_unix_ms();
    c.setup(t);
    const std::string first = t.session_id();
    t.helper->clear();

    hold_engine(t, c.hold);
    const IpcResponse reply = t.request(c.request);
    EXPECT_EQ(reply.success, c.reply_ok);
    EXPECT_EQ(message_of(reply), c.reply);
    EXPECT_EQ(t.state(), c.state_after);
    EXPECT_EQ(t.helper->commands(), c.helper_commands);
    auto row = t.session_row(first);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ended_at.has_value(), c.first_session_ended);
    if (c.first_session_ended) {
      EXPECT_TRUE(row->was_completed);
      EXPECT_EQ(row->ended_at, std::optional<int64_t>(start_ms + 10'000));
      EXPECT_NE(t.session_id(), first);
    } else {
      EXPECT_EQ(t.session_id(), first);
    }

    // The late timer events find nothing left to do.
    t.helper->clear();
    const std::vector<std::string> ops_before = t.audit_ops();
    const std::string state_before = t.state();
    t.run_for(milliseconds(100));
    EXPECT_EQ(t.state(), state_before);
    EXPECT_TRUE(t.helper->requests().empty());
    EXPECT_EQ(t.audit_ops(), ops_before);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A phone command and a trigger report come after the end too.
TEST(OverdueTest, AnEndThatFellDueIsCarriedOutBeforeAPhoneCommandOrATriggerReport) {
  struct Case {
    const char* name;
    std::function<void(EngineHarness&)> event;
    std::string state_after;
  };
  const std::vector<Case> cases = {
      {"phone pause", [](EngineHarness& t) { t.phone(v1::PauseBlocking{600}); }, "idle"},
      {"trigger report", [](EngineHarness& t) { t.handle(event::ProcessDetected{"codex"}); },
       "grace_period"},
  };
  // One case per call: a failed ASSERT ends only its own case.
  auto check = [&](const Case& c) {
    EngineHarness t;
    t.start_engine();
    ASSERT_TRUE(t.request(cli_request::Start{10, "manual"}).success);
    const std::string first = t.session_id();
    hold_engine(t, seconds(11));
    c.event(t);
    EXPECT_EQ(t.state(), c.state_after);
    auto row = t.session_row(first);
    ASSERT_TRUE(row && row->ended_at);
    EXPECT_TRUE(row->was_completed);
    EXPECT_FALSE(t.logged("session paused"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A start whose apply waits on the helper: the session ends at its start
// plus its length, not that much after the apply returned; an apply that
// returns at or after that end ends the session at once, completed, and
// lifts the block just written.
TEST(OverdueTest, AStartEndsAtItsScheduledEndHoweverLongItsApplyWaited) {
  struct Case {
    const char* name;
    seconds apply_takes;
    bool from_phone;
  };
  const std::vector<Case> cases = {
      {"apply shorter than the session", seconds(4), false},
      {"apply as long as the session", seconds(10), false},
      {"apply longer than the session", seconds(25), false},
      {"phone start, apply longer than the session", seconds(25), true},
  };
  // One case per call: a failed ASSERT ends only its own case.
  auto check = [&](const Case& c) {
    EngineHarness t;
    t.pair("phone-a");
    t.start_engine();
    // Only the first apply is slow.
    auto slowed = std::make_shared<std::atomic<bool>>(false);
    t.helper->before_answer([&t, slowed, c](const testing::HelperRequest& r) {
      if (r.cmd == "applyBlocklist" && !slowed->exchange(true)) t.clock->advance(c.apply_takes);
    });
    const int64_t start_ms = t.clock->now_unix_ms();
    const int64_t end_ms = start_ms + 10'000;
    if (c.from_phone) {
      t.phone(v1::StartBlocking{"", end_ms, "manual", "", 0});
    } else {
      EXPECT_EQ(message_of(t.request(cli_request::Start{10, "manual"})), "session started");
    }
    const bool ends_during_apply = c.apply_takes >= seconds(10);
    const std::string id =
        ends_during_apply ? t.helper->requests().at(0).session_id : t.session_id();
    ASSERT_FALSE(id.empty());

    if (!ends_during_apply) {
      EXPECT_EQ(t.state(), "blocking_active");
      EXPECT_EQ(t.engine().status().ends_at, end_ms / 1000);
      t.run_for(milliseconds(end_ms - t.clock->now_unix_ms() - 1));
      EXPECT_EQ(t.state(), "blocking_active");
      t.run_for(milliseconds(1));
    }
    EXPECT_EQ(t.state(), "idle");
    EXPECT_EQ(t.helper->commands(), (std::vector<std::string>{"applyBlocklist", "restore"}));
    EXPECT_FALSE(t.hosts->block_in_force());
    auto row = t.session_row(id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->was_completed);
    EXPECT_EQ(row->ended_at, std::optional<int64_t>(end_ms));
    EXPECT_EQ(row->ios_blocked, c.from_phone);
    EXPECT_TRUE(t.logged("session duration reached session_id=" + id));
    EXPECT_EQ(t.logged("scheduled end reached while the block was being applied — ending session"),
              ends_during_apply);
    // A start that was over before it could be announced is not: the
    // phones hear its end and its record, with the planned length.
    EXPECT_EQ(t.phones->of_type("start").size(), ends_during_apply ? 0u : 1u);
    EXPECT_EQ(t.phones->of_type("stop").size(), 1u);
    auto records = t.phones->of_type("session_record");
    ASSERT_EQ(records.size(), 1u);
    const auto record = std::get<v1::SessionRecord>(*records[0].command().body);
    EXPECT_EQ(record.duration_ms, 10'000);
    EXPECT_TRUE(record.was_completed);

    // Nothing follows.
    t.helper->clear();
    t.run_for(seconds(60));
    EXPECT_TRUE(t.helper->requests().empty());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A helper that hangs and is then killed: the apply fails after the
// scheduled end. The session ends at once all the same, and the restore it
// owes is retried until the helper is back.
TEST(OverdueTest, AStartWhoseApplyFailsAfterTheEndEndsTheSession) {
  EngineHarness t;
  t.start_engine();
  t.helper->fail_with("helper gone");
  auto slowed = std::make_shared<std::atomic<bool>>(false);
  t.helper->before_answer([&t, slowed](const testing::HelperRequest& r) {
    if (r.cmd == "applyBlocklist" && !slowed->exchange(true)) t.clock->advance(seconds(25));
  });
  const int64_t start_ms = t.clock->now_unix_ms();
  EXPECT_EQ(message_of(t.request(cli_request::Start{10, "manual"})), "session started");
  EXPECT_EQ(t.state(), "idle");
  ASSERT_EQ(t.helper->commands(), (std::vector<std::string>{"applyBlocklist", "restore"}));
  const std::string id = t.helper->requests()[0].session_id;
  auto row = t.session_row(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->was_completed);
  EXPECT_EQ(row->ended_at, std::optional<int64_t>(start_ms + 10'000));
  EXPECT_TRUE(t.logged("hosts: restore failed — will retry session_id=" + id));

  t.helper->succeed();
  t.helper->clear();
  t.run_for(seconds(TICK_INTERVAL_S));
  EXPECT_EQ(t.helper->requests(), (std::vector<testing::HelperRequest>{{"restore", id, {}}}));
  EXPECT_EQ(t.state(), "idle");
}

// A resume whose apply waits on the helper past the scheduled end ends the
// session at once, without telling the phones to start again.
TEST(OverdueTest, AResumeWhoseApplyReturnsAfterTheEndEndsTheSession) {
  EngineHarness t;
  t.pair("phone-a");
  t.start_engine();
  ASSERT_TRUE(t.request(cli_request::Start{60, "manual"}).success);
  const std::string id = t.session_id();
  ASSERT_TRUE(t.request(cli_request::Pause{30}).success);
  t.helper->before_answer([&t](const testing::HelperRequest& r) {
    if (r.cmd == "applyBlocklist") t.clock->advance(seconds(40));
  });
  t.helper->clear();
  t.phones->clear();
  t.run_for(seconds(30));
  EXPECT_EQ(t.state(), "idle");
  EXPECT_EQ(t.helper->commands(), (std::vector<std::string>{"applyBlocklist", "restore"}));
  EXPECT_FALSE(t.hosts->block_in_force());
  EXPECT_TRUE(
      t.logged("scheduled end reached while the block was being applied — ending session "
               "session_id=" +
               id));
  EXPECT_TRUE(t.phones->of_type("start").empty());
  EXPECT_TRUE(t.session_row(id)->was_completed);
}

}  // namespace
}  // namespace vt
