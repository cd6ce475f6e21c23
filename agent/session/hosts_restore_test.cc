// Keeping the hosts file in step on virtual time: the start-up restore as
// the engine's first event; a failed restore (end, pause, start-up) or a
// failed apply (start, grant, grant's end, blocklist change) said once and
// retried on every Tick until the helper confirms; and panic and status
// answering from what the helper confirmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "agent/hosts/hosts_blocker.h"
#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::seconds;
using testing::EngineHarness;

// A reply's message or error as the reply should carry it: compared whole,
// a missing field fails the check instead of being read.
std::optional<std::string> reply_text(std::string text) {
  return text;
}

// The session row's mac_blocked; none when the row is missing.
std::optional<bool> row_mac_blocked(EngineHarness& h, const std::string& session_id) {
  std::optional<SessionRow> row = h.session_row(session_id);
  if (!row) return std::nullopt;
  return row->mac_blocked;
}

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
  std::optional<IpcResponse> reply = reply_rx.take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, reply_text("session started"));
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
         // Stopped all the same, but the reply does not claim the block is gone.
         EXPECT_EQ(h.request(cli_request::Stop{}).error_text,
                   reply_text("the block could not be lifted yet: helper rejected request: "
                              "helper busy — the session is stopped, and the block is lifted as "
                              "soon as the helper accepts"));
         return id;
       },
       "idle"},
      {"pause",
       [](EngineHarness& h) {
         h.enter_blocking();
         const std::string id = h.session_id();
         h.helper->fail_with("helper busy");
         // Paused all the same, but the reply does not claim the block is gone.
         EXPECT_EQ(
             h.request(cli_request::Pause{3600}).error_text,
             reply_text(
                 "the block could not be lifted yet: helper rejected request: helper busy — the "
                 "session is paused for 3600s, and the block is lifted as soon as the helper "
                 "accepts"));
         // The row still records the block the helper did not lift.
         EXPECT_EQ(row_mac_blocked(h, id), true);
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

  EXPECT_EQ(h.request(cli_request::Panic{}).message,
            reply_text("blocking cleared — vellumtide paused for 10 minutes"));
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

// Panic is refused when the block it should lift is still in the hosts
// file, and answers as usual when there was nothing to lift.
TEST(PanicReply, SaysWhetherTheBlockIsGone) {
  const std::string refused =
      "the block could not be lifted yet: helper rejected request: helper busy — ";
  const std::string lifted_later = " and the block is lifted as soon as the helper accepts";
  struct Case {
    const char* name;
    std::function<void(EngineHarness&)> before;  // the helper fails from here on
    std::string reply;                           // to_json() of the panic's reply
    bool mac_blocked_after;
  };
  const std::vector<Case> cases = {
      {"session's restore refused",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
       },
       R"({"ok":false,"error":")" + refused +
           "the session is stopped, vellumtide is paused for 10 minutes," + lifted_later + R"("})",
       true},
      {"earlier end's restore still refused",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
         h.request(cli_request::Stop{});
       },
       R"({"ok":false,"error":")" + refused + "vellumtide is paused for 10 minutes," +
           lifted_later + R"("})",
       true},
      {"apply never confirmed (no helper)",
       [](EngineHarness& h) {
         h.helper->fail_with("helper busy");
         h.enter_blocking();
       },
       R"({"ok":true,"message":"blocking cleared — vellumtide paused for 10 minutes"})", false},
      {"restore confirmed", [](EngineHarness& h) { h.enter_blocking(); },
       R"({"ok":true,"message":"blocking cleared — vellumtide paused for 10 minutes"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.start_engine();
    c.before(h);
    EXPECT_EQ(h.request(cli_request::Panic{}).to_json(), c.reply);
    // Either way the session is over and the window is set.
    EXPECT_EQ(h.state(), "idle");
    EXPECT_TRUE(h.db->lock()->is_panic_active());
    EXPECT_EQ(h.engine().status().mac_blocked, c.mac_blocked_after);

    // Once the helper answers, the next Tick lifts whatever is left.
    h.helper->succeed();
    h.run_for(seconds(60));
    EXPECT_FALSE(h.engine().status().mac_blocked);
    EXPECT_FALSE(h.hosts->owed_update());
  }
}

// Stop and disable end the session whatever the helper does, but answer
// an error while the session's block is still in the hosts file: the
// helper's reason and how the block goes. Disable is recorded either way.
TEST(StopAndDisableReply, SayWhetherTheSessionsBlockIsGone) {
  const std::string lifted_later = ", and the block is lifted as soon as the helper accepts";
  const std::string refused = "helper rejected request: helper busy";
  const std::string gone = "XPC reply was not a dictionary (helper invalid?)";
  struct Case {
    const char* name;
    // Leaves a session; the helper behaves as the case says from here on.
    std::function<void(EngineHarness&)> before;
    std::optional<std::string> cause;  // none: the usual answer
  };
  const std::vector<Case> cases = {
      {"the helper refuses",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
       },
       refused},
      {"the helper does not answer",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper.reset();
       },
       gone},
      {"paused, the pause's restore refused",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
         EXPECT_FALSE(h.request(cli_request::Pause{600}).success);
       },
       refused},
      {"the helper accepts", [](EngineHarness& h) { h.enter_blocking(); }, std::nullopt},
      {"no block ever landed",
       [](EngineHarness& h) {
         h.helper->fail_with("helper busy");
         h.enter_blocking();
       },
       std::nullopt},
  };
  struct Request {
    CliRequest request;
    const char* done;  // what it did, in the error
    const char* ok;    // the usual answer
  };
  const std::vector<Request> requests = {
      {cli_request::Stop{}, "the session is stopped", "session stopped"},
      {cli_request::Disable{}, "the session is stopped, vellumtide is disabled",
       "vellumtide disabled"},
  };
  for (const Request& r : requests) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.ok) + ": " + c.name);
      EngineHarness h;
      h.start_engine();
      c.before(h);
      const std::string id = h.session_id();
      ASSERT_FALSE(id.empty());
      const IpcResponse reply = h.request(r.request);
      if (c.cause) {
        EXPECT_EQ(reply.to_json(), IpcResponse::error("the block could not be lifted yet: " +
                                                      *c.cause + " — " + r.done + lifted_later)
                                       .to_json());
      } else {
        EXPECT_EQ(reply.to_json(), IpcResponse::ok(r.ok).to_json());
      }
      EXPECT_EQ(h.engine().status().mac_blocked, c.cause.has_value());
      // Ended all the same, and recorded.
      EXPECT_EQ(h.state(), "idle");
      std::optional<SessionRow> row = h.session_row(id);
      ASSERT_TRUE(row);
      EXPECT_TRUE(row->ended_at);
      const bool disabling = std::holds_alternative<cli_request::Disable>(r.request);
      EXPECT_EQ(h.db->lock()->is_disabled(), disabling);
      const std::vector<std::string> ops = h.audit_ops();
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "disabled"), disabling ? 1 : 0);
    }
  }
}

// Status tells what the hosts file holds, in every state: not blocked while
// the session's apply has failed, blocked while its restore is owed.
TEST(HostsStatus, MacBlockedFollowsWhatTheHelperConfirmed) {
  EngineHarness h;
  h.start_engine();
  h.helper->fail_with("helper busy");
  h.enter_blocking();
  const std::string id = h.session_id();
  EXPECT_FALSE(h.engine().status().mac_blocked);
  EXPECT_EQ(row_mac_blocked(h, id), false);

  h.helper->succeed();
  h.run_for(seconds(60));
  EXPECT_TRUE(h.engine().status().mac_blocked);
  EXPECT_EQ(row_mac_blocked(h, id), true);

  h.helper->fail_with("helper busy");
  h.request(cli_request::Stop{});
  EXPECT_EQ(h.engine().status(),
            (StatusData{"idle", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false,
                        std::nullopt, HelperStatus{true, "helper busy"}}));
  h.helper->succeed();
  h.run_for(seconds(60));
  EXPECT_EQ(h.engine().status(),
            (StatusData{"idle", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                        false, std::nullopt, HelperStatus{true, std::nullopt}}));
}

// Every failed update of a blocking session's list is owed: said once, sent
// again quietly on each Tick while the helper fails, and once it answers the
// newest list lands on the next Tick and nothing more is sent.
TEST(ApplyRetry, FailedUpdatesCatchUpOnTheNextTickOnceTheHelperAnswers) {
  auto has = [](const testing::HelperRequest& r, const std::string& domain) {
    return std::find(r.domains.begin(), r.domains.end(), domain) != r.domains.end();
  };
  struct Case {
    const char* name;
    // Makes an update fail while a session blocks (the helper fails).
    std::function<void(EngineHarness&)> fail;
    const char* said;  // the line said once when it failed
    // What the apply that finally lands must hold.
    std::function<bool(const testing::HelperRequest&)> landed;
  };
  const std::vector<Case> cases = {
      {"session start",
       [](EngineHarness& h) {
         h.helper->fail_with("helper busy");
         h.enter_blocking();
       },
       "ERROR vellumtided::session: hosts: apply_blocklist failed",
       [&](const testing::HelperRequest& r) { return has(r, "reddit.com"); }},
      {"grant runs out",
       [](EngineHarness& h) {
         h.enter_blocking();
         EXPECT_TRUE(h.request(cli_request::Whitelist{"reddit.com", 20'000, std::nullopt}).success);
         h.helper->fail_with("helper busy");
         h.run_for(seconds(25));
       },
       "WARN vellumtided::hosts: hosts: re-apply after a grant ran out failed — will retry",
       [&](const testing::HelperRequest& r) { return has(r, "reddit.com"); }},
      {"grant made",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
         EXPECT_EQ(
             h.request(cli_request::Whitelist{"reddit.com", 600'000, std::nullopt}).to_json(),
             R"({"ok":false,"error":"reddit.com allowed for 10m, but the hosts file still )"
             R"(blocks it: helper rejected request: helper busy — it is unblocked as soon as )"
             R"(the helper accepts"})");
       },
       "WARN vellumtided::hosts: hosts: re-apply after a grant failed — will retry",
       [&](const testing::HelperRequest& r) { return !has(r, "reddit.com"); }},
      {"blocklist add",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
         EXPECT_TRUE(h.request(cli_request::AddBlocklist{"news.example"}).success);
       },
       "ERROR vellumtided::session: re-apply after add failed",
       [&](const testing::HelperRequest& r) { return has(r, "news.example"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.start_engine();
    c.fail(h);
    const std::string id = h.session_id();
    ASSERT_EQ(h.state(), "blocking_active");
    EXPECT_EQ(h.count_logged(c.said), 1u);

    h.helper->clear();
    h.run_for(seconds(120));
    EXPECT_EQ(h.helper->commands(), (std::vector<std::string>{"applyBlocklist", "applyBlocklist"}));
    EXPECT_EQ(h.count_logged(c.said), 1u);

    h.helper->succeed();
    h.helper->clear();
    h.run_for(seconds(60));
    const auto landed = h.helper->requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].cmd, "applyBlocklist");
    EXPECT_EQ(landed[0].session_id, id);
    EXPECT_TRUE(c.landed(landed[0]));
    EXPECT_TRUE(h.engine().status().mac_blocked);
    h.helper->clear();
    h.run_for(seconds(180));
    EXPECT_TRUE(h.helper->requests().empty());
  }
}

// The newest update wins: an apply still owed when the session ends is
// replaced by the session's restore, and only the restore is retried.
TEST(ApplyRetry, AnOwedApplyIsReplacedByTheSessionsRestore) {
  EngineHarness h;
  h.start_engine();
  h.enter_blocking();
  const std::string id = h.session_id();
  h.helper->fail_with("helper busy");
  EXPECT_TRUE(h.request(cli_request::AddBlocklist{"news.example"}).success);
  h.request(cli_request::Stop{});
  h.helper->succeed();
  h.helper->clear();
  h.run_for(seconds(180));
  EXPECT_EQ(h.helper->requests(), (std::vector<testing::HelperRequest>{{"restore", id, {}}}));
}

// A block the hosts file still holds outside a blocking session: one an
// earlier run left (found at start-up), one a pause or a stop could not
// lift. Every answer says it is there until the helper confirms its restore,
// and says it is gone once it does.
TEST(BlockLeftBehind, AnswersFollowTheHostsFileUntilTheRestoreLands) {
  const std::string cause = "helper rejected request: helper busy";
  struct Case {
    const char* name;
    // Leaves a block in force whose restore the helper refused.
    std::function<void(EngineHarness&)> leave;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"found at start-up",
       [](EngineHarness& h) {
         h.helper->fail_with("helper busy");
         h.engine().restore_at_startup({"a.com", "b.com"});
         h.pump();
       },
       "idle"},
      {"a pause could not lift it",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
         EXPECT_FALSE(h.request(cli_request::Pause{600}).success);
       },
       "paused"},
      {"a stop could not lift it",
       [](EngineHarness& h) {
         h.enter_blocking();
         h.helper->fail_with("helper busy");
         EXPECT_FALSE(h.request(cli_request::Stop{}).success);
       },
       "idle"},
  };
  const std::string blocklist_left =
      R"({"ok":true,"data":{"domains":[{"active":true,"domain":"a.com","whitelisted":false},)"
      R"({"active":true,"domain":"b.com","whitelisted":false}],"mac_blocked":true,)"
      R"("session_active":false}})";
  const std::string blocklist_clean =
      R"({"ok":true,"data":{"domains":[{"active":false,"domain":"a.com","whitelisted":false},)"
      R"({"active":false,"domain":"b.com","whitelisted":false}],"mac_blocked":false,)"
      R"("session_active":false}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com", "b.com"}).ok());
    h.start_engine();
    c.leave(h);
    ASSERT_EQ(h.state(), c.state);

    EXPECT_TRUE(h.engine().status().mac_blocked);
    EXPECT_EQ(h.request(cli_request::ListBlocklist{}).to_json(), blocklist_left);
    // The grant is kept, but the reply does not claim the domain is free.
    EXPECT_EQ(h.request(cli_request::Whitelist{"a.com", 300'000, std::nullopt}).to_json(),
              R"({"ok":false,"error":"a.com allowed for 5m, but the hosts file still blocks it: )" +
                  cause + R"( — it is unblocked as soon as the helper accepts"})");
    EXPECT_EQ(h.db->lock()->active_whitelist().value_or({}), std::vector<std::string>{"a.com"});
    // A domain outside the block is allowed as usual.
    EXPECT_TRUE(h.request(cli_request::Whitelist{"c.com", 300'000, std::nullopt}).success);
    const bool paused = std::string(c.state) == "paused";
    EXPECT_EQ(
        h.request(cli_request::Panic{}).error_text,
        reply_text("the block could not be lifted yet: " + cause + " — " +
                   (paused ? "the session is stopped, " : "") +
                   "vellumtide is paused for 10 minutes, and the block is lifted as soon as the "
                   "helper accepts"));

    // The helper answers: the next Tick lifts the block, and every answer
    // follows.
    h.helper->succeed();
    h.run_for(seconds(60));
    EXPECT_FALSE(h.engine().status().mac_blocked);
    EXPECT_EQ(h.request(cli_request::ListBlocklist{}).to_json(), blocklist_clean);
    EXPECT_TRUE(h.request(cli_request::Whitelist{"b.com", 300'000, std::nullopt}).success);
  }
}

// A hosts file without a block (or no helper ever installed) leaves every
// answer as it was: a phone-only user never gets an error from panic.
TEST(BlockLeftBehind, ACleanFileAtStartUpChangesNoAnswer) {
  EngineHarness h;
  h.start_engine();
  h.helper->fail_with("no helper");
  h.engine().restore_at_startup({});
  h.pump();
  EXPECT_FALSE(h.engine().status().mac_blocked);
  EXPECT_TRUE(h.request(cli_request::Whitelist{"reddit.com", 60'000, std::nullopt}).success);
  EXPECT_EQ(h.request(cli_request::Panic{}).message,
            reply_text("blocking cleared — vellumtide paused for 10 minutes"));
}

// A new session while an earlier run's block is still in the file and the
// helper is away: the old block's domains are still blocked, whatever the
// new session's grants say.
TEST(BlockLeftBehind, ANewSessionSeesTheOldBlockUntilItsOwnLands) {
  EngineHarness h;
  ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com", "b.com"}).ok());
  h.start_engine();
  h.helper->fail_with("helper busy");
  h.engine().restore_at_startup({"a.com", "b.com"});
  h.pump();
  h.enter_blocking();
  EXPECT_TRUE(h.engine().status().mac_blocked);
  EXPECT_FALSE(h.request(cli_request::Whitelist{"a.com", 600'000, std::nullopt}).success);
  h.helper->succeed();
  h.run_for(seconds(60));
  // The session's own list lands, without the granted domain.
  EXPECT_EQ(h.hosts->block_in_force()->domains, std::vector<std::string>{"b.com"});
  EXPECT_EQ(row_mac_blocked(h, h.session_id()), true);
}

// The hosts file holds no block once the list is empty, although the
// session's apply was confirmed: status and the blocklist say "not blocked",
// the session's row keeps that its block was applied.
TEST(HostsStatus, AnEmptyListIsNotBlocked) {
  struct Case {
    const char* name;
    std::function<void(EngineHarness&)> empty;
  };
  const std::vector<Case> cases = {
      {"every entry removed",
       [](EngineHarness& h) {
         EXPECT_TRUE(h.request(cli_request::RemoveBlocklist{"a.com"}).success);
         EXPECT_TRUE(h.request(cli_request::RemoveBlocklist{"b.com"}).success);
       }},
      {"every entry whitelisted",
       [](EngineHarness& h) {
         EXPECT_TRUE(h.request(cli_request::Whitelist{"a.com", 600'000, std::nullopt}).success);
         EXPECT_TRUE(h.request(cli_request::Whitelist{"b.com", 600'000, std::nullopt}).success);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com", "b.com"}).ok());
    h.start_engine();
    h.enter_blocking();
    ASSERT_TRUE(h.engine().status().mac_blocked);
    c.empty(h);
    EXPECT_EQ(h.helper->requests().back(),
              (testing::HelperRequest{"applyBlocklist", h.session_id(), {}}));
    EXPECT_FALSE(h.engine().status().mac_blocked);
    EXPECT_EQ(h.request(cli_request::ListBlocklist{}).data->at("mac_blocked"), false);
    EXPECT_EQ(row_mac_blocked(h, h.session_id()), true);
    // Nothing to lift: panic answers as usual even with the helper away.
    h.helper->fail_with("helper busy");
    EXPECT_TRUE(h.request(cli_request::Panic{}).success);
  }
}

// Names taken off the list while the helper refuses stay in the hosts file:
// the listing shows them as still blocking, after the entries of the list.
TEST(BlockLeftBehind, NamesTakenOffTheListAreListedWhileTheFileHoldsThem) {
  EngineHarness h;
  ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com", "b.com"}).ok());
  h.start_engine();
  h.enter_blocking();
  h.helper->fail_with("helper busy");
  EXPECT_TRUE(h.request(cli_request::RemoveBlocklist{"a.com"}).success);
  EXPECT_EQ(h.request(cli_request::ListBlocklist{}).to_json(),
            R"({"ok":true,"data":{"domains":[{"active":true,"domain":"b.com","whitelisted":false},)"
            R"({"active":true,"domain":"a.com","listed":false,"whitelisted":false}],)"
            R"("mac_blocked":true,"session_active":true}})");
  EXPECT_TRUE(h.request(cli_request::RemoveBlocklist{"b.com"}).success);
  EXPECT_EQ(h.request(cli_request::ListBlocklist{}).to_json(),
            R"({"ok":true,"data":{"domains":[)"
            R"({"active":true,"domain":"a.com","listed":false,"whitelisted":false},)"
            R"({"active":true,"domain":"b.com","listed":false,"whitelisted":false}],)"
            R"("mac_blocked":true,"session_active":true}})");
  EXPECT_TRUE(h.engine().status().mac_blocked);

  // The helper answers: the empty list lands and the names are gone.
  h.helper->succeed();
  h.run_for(seconds(60));
  EXPECT_EQ(h.request(cli_request::ListBlocklist{}).to_json(),
            R"({"ok":true,"data":{"domains":[],"mac_blocked":false,"session_active":true}})");
}

// A block found at start-up with its markers out of place: the helper refuses
// every request, so every answer says the file still blocks, with how to mend
// it by hand; once the user mended it, the next confirmed restore ends that.
TEST(BlockLeftBehind, MisplacedMarkersBlockUntilTheFileIsMended) {
  const std::string refused =
      "helper rejected request: the hosts file has a vellumtide block without its end line";
  const std::string hint = "remove the lines from `# BEGIN vellumtide` on in /tmp/hosts by hand";
  EngineHarness h;
  ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com"}).ok());
  h.start_engine();
  h.helper->fail_with("the hosts file has a vellumtide block without its end line");
  h.engine().restore_at_startup(
      {},
      MisplacedMarkers{"the hosts file has a vellumtide block without its end line", "/tmp/hosts"});
  h.pump();

  EXPECT_TRUE(h.engine().status().mac_blocked);
  EXPECT_EQ(
      h.request(cli_request::ListBlocklist{}).to_json(),
      R"({"ok":true,"data":{"domains":[{"active":false,"domain":"a.com","whitelisted":false}],)"
      R"("mac_blocked":true,"misplaced_block":{"error":"the hosts file has a vellumtide )"
      R"(block without its end line","hosts_file":"/tmp/hosts"},"session_active":false}})");
  EXPECT_EQ(
      *h.request(cli_request::Whitelist{"a.com", 300'000, std::nullopt}).error_text,
      "a.com allowed for 5m, but the hosts file may still block it: " + refused + " — " + hint);
  EXPECT_EQ(*h.request(cli_request::Panic{}).error_text,
            "the block could not be lifted yet: " + refused +
                " — vellumtide is paused for 10 minutes; " + hint);

  // A session started meanwhile cannot lift it either.
  EXPECT_EQ(*h.request(cli_request::Start{}).message, "session started");
  EXPECT_TRUE(h.engine().status().mac_blocked);
  EXPECT_EQ(
      *h.request(cli_request::Whitelist{"b.com", 300'000, std::nullopt}).error_text,
      "b.com allowed for 5m, but the hosts file may still block it: " + refused + " — " + hint);
  EXPECT_EQ(*h.request(cli_request::Pause{600}).error_text,
            "the block could not be lifted yet: " + refused +
                " — the session is paused for 600s; " + hint);
  EXPECT_EQ(*h.request(cli_request::Stop{}).error_text,
            "the block could not be lifted yet: " + refused + " — the session is stopped; " + hint);

  // The user mended the file: the next Tick's restore is confirmed.
  h.helper->succeed();
  h.run_for(seconds(60));
  EXPECT_FALSE(h.engine().status().mac_blocked);
  EXPECT_FALSE(h.request(cli_request::ListBlocklist{}).data->contains("misplaced_block"));
  EXPECT_TRUE(h.request(cli_request::Whitelist{"c.com", 300'000, std::nullopt}).success);
}

// A grant's end can be what first puts a session's block in the file (its
// own apply failed): the session's row says so at once, so a stop before the
// next Tick still records and reports a session that blocked.
TEST(HostsStatus, AGrantsEndThatConfirmsTheFirstBlockMarksTheSessionAtOnce) {
  EngineHarness h;
  h.start_engine();
  ASSERT_TRUE(h.db->lock()->add_whitelist("reddit.com", 20'000, std::nullopt, std::nullopt).ok());
  h.helper->fail_with("helper busy");
  h.enter_blocking();
  const std::string id = h.session_id();
  EXPECT_EQ(row_mac_blocked(h, id), false);
  h.helper->succeed();
  h.helper->clear();
  h.run_for(seconds(25));  // the grant's end re-applies; the first Tick is at 60 s
  ASSERT_EQ(h.helper->commands(), std::vector<std::string>{"applyBlocklist"});
  // Written by the re-apply itself, before any event: an agent killed now
  // still leaves a row that says the session blocked.
  ASSERT_TRUE(h.take_events().empty());
  EXPECT_EQ(row_mac_blocked(h, id), true);
  EXPECT_TRUE(h.engine().status().mac_blocked);
  EXPECT_TRUE(h.request(cli_request::Stop{}).success);
  EXPECT_EQ(row_mac_blocked(h, id), true);
  EXPECT_FALSE(h.logged("skipping SessionRecord push"));
}

}  // namespace
}  // namespace vt
