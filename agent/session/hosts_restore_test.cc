// Lifting the hosts block on virtual time: the start-up restore as the
// engine's first event, and a failed restore (end, pause, start-up) said
// once at WARN and retried on every Tick while no session blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::seconds;
using testing::EngineHarness;

std::string warn_line(const std::string& session_id, const std::string& error) {
  return "WARN vellumtided::hosts: hosts: restore failed — will retry session_id=" + session_id +
         " error=" + error;
}

TEST(StartupRestore, IsTheFirstEventAndNamesTheNewestSession) {
  EngineHarness h;
  const int64_t t = h.clock->now_unix_ms();
  ASSERT_TRUE(h.db->lock()->insert_session("old", t - 9'000, "manual", 60'000, true, false).ok());
  ASSERT_TRUE(h.db->lock()->insert_session("new", t - 1'000, "claude", 60'000, false, false).ok());
  h.start_engine().restore_at_startup();
  // Nothing has reached the helper yet: start-up does not wait for it.
  EXPECT_TRUE(h.helper->requests().empty());
  // A start request queued behind it is handled after the restore.
  auto [reply_tx, reply_rx] = OneShot<IpcResponse>::make();
  ASSERT_TRUE(h.events->try_send(event::Ipc{cli_request::Start{}, std::move(reply_tx)}));
  auto queued = h.take_events();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::RestoreHosts>(queued[0]));
  for (auto& ev : queued) h.handle(std::move(ev));
  ASSERT_GE(h.helper->requests().size(), 2u);
  EXPECT_EQ(h.helper->requests()[0], (testing::HelperRequest{"restore", "new", {}}));
  EXPECT_EQ(h.helper->requests()[1].cmd, "applyBlocklist");
  EXPECT_EQ(*reply_rx.take()->message, "session started");
}

TEST(StartupRestore, WithNoSessionRowUsesAFreshId) {
  EngineHarness h;
  h.start_engine().restore_at_startup();
  h.pump();
  ASSERT_EQ(h.helper->requests().size(), 1u);
  EXPECT_EQ(h.helper->requests()[0].cmd, "restore");
  EXPECT_EQ(h.helper->requests()[0].session_id.size(), 36u);  // a UUID text
  EXPECT_FALSE(h.logged("restore failed"));
}

// Each way a restore can fail, then the helper comes back: the WARN line
// once, the next Tick lifts the block, later Ticks send nothing more.
TEST(RestoreRetry, FailedRestoreIsRetriedOnTheNextTickUntilConfirmed) {
  struct Case {
    const char* name;
    // Leaves the engine after a failed restore; returns the session_id.
    std::function<std::string(EngineHarness&)> fail;
    const char* state_after;
  };
  const std::vector<Case> cases = {
      {"end",
       [](EngineHarness& h) {
         h.enter_blocking();
         const std::string id = h.session_id();
         h.helper->fail_with("helper busy");
         // The reply keeps its text.
         EXPECT_EQ(*h.request(cli_request::Stop{}).message, "session stopped");
         return id;
       },
       "idle"},
      {"pause",
       [](EngineHarness& h) {
         h.enter_blocking();
         const std::string id = h.session_id();
         h.helper->fail_with("helper busy");
         EXPECT_TRUE(h.request(cli_request::Pause{3600}).success);
         // The row still records the block the helper did not lift.
         EXPECT_TRUE(h.session_row(id)->mac_blocked);
         return id;
       },
       "paused"},
      {"start-up",
       [](EngineHarness& h) {
         EXPECT_TRUE(h.db->lock()->insert_session("crashed", 0, "manual", 1, true, false).ok());
         h.helper->fail_with("helper busy");
         h.engine().restore_at_startup();
         h.pump();
         return std::string("crashed");
       },
       "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.start_engine();
    const std::string id = c.fail(h);
    EXPECT_EQ(h.state(), c.state_after);
    EXPECT_EQ(h.count_logged(warn_line(id, "helper rejected request: helper busy")), 1u);

    // Still failing: retried every Tick, quietly.
    h.helper->clear();
    h.run_for(seconds(120));
    EXPECT_EQ(h.helper->commands(), (std::vector<std::string>{"restore", "restore"}));
    EXPECT_EQ(h.count_logged("restore failed — will retry"), 1u);

    // The helper is back: the next Tick lifts the block, and that is all.
    h.helper->succeed();
    h.helper->clear();
    h.run_for(seconds(60));
    EXPECT_EQ(h.helper->requests(), (std::vector<testing::HelperRequest>{{"restore", id, {}}}));
    h.helper->clear();
    h.run_for(seconds(180));
    EXPECT_TRUE(h.helper->requests().empty());
    EXPECT_EQ(h.state(), c.state_after);
  }
}

// An owed restore must never lift the block of a session that blocks now;
// that session's own end lifts it and settles the debt.
TEST(RestoreRetry, NotRetriedWhileASessionBlocks) {
  EngineHarness h;
  h.start_engine();
  h.enter_blocking();
  h.helper->fail_with("helper busy");
  h.request(cli_request::Stop{});
  h.helper->succeed();
  h.enter_blocking();
  const std::string id = h.session_id();
  h.helper->clear();
  h.run_for(seconds(300));
  EXPECT_TRUE(h.helper->requests().empty());
  EXPECT_EQ(h.state(), "blocking_active");

  h.request(cli_request::Stop{});
  EXPECT_EQ(h.helper->requests(), (std::vector<testing::HelperRequest>{{"restore", id, {}}}));
  h.helper->clear();
  h.run_for(seconds(180));
  EXPECT_TRUE(h.helper->requests().empty());
}

// A session whose end could not lift its block (the helper failed the
// restore); the helper then answers again. Returns the session's id.
std::string owe_a_restore(EngineHarness& h) {
  h.start_engine();
  h.enter_blocking();
  const std::string id = h.session_id();
  h.helper->fail_with("helper busy");
  h.request(cli_request::Stop{});
  h.helper->succeed();
  h.helper->clear();
  return id;
}

// Panic is the user's way out of a block: one an earlier end could not lift
// is lifted at once, without waiting for the next Tick.
TEST(RestoreRetry, PanicLiftsAnOwedBlockAtOnce) {
  EngineHarness h;
  const std::string id = owe_a_restore(h);

  EXPECT_EQ(*h.request(cli_request::Panic{}).message,
            "blocking cleared — vellumtide paused for 10 minutes");
  EXPECT_EQ(h.helper->requests(), (std::vector<testing::HelperRequest>{{"restore", id, {}}}));
  h.helper->clear();
  h.run_for(seconds(120));
  EXPECT_TRUE(h.helper->requests().empty());
}

// The agent may not start again after it stops (uninstall): a block an
// earlier end could not lift is lifted on the way out.
TEST(RestoreRetry, ShutdownLiftsAnOwedBlock) {
  EngineHarness h;
  const std::string id = owe_a_restore(h);

  h.engine().shutdown();
  EXPECT_EQ(h.helper->requests(), (std::vector<testing::HelperRequest>{{"restore", id, {}}}));
}

}  // namespace
}  // namespace vt
