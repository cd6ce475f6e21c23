// Control requests executed by the engine, family by family: the exact
// reply, the state afterwards, and the rows and audit entries written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "agent/pairing/pairing_manager.h"
#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

namespace r = cli_request;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::EngineHarness;

// Drives the engine through EngineHarness by sending typed requests, comparing the serialized JSON
// replies, and then looking at engine state, database rows, audit entries, helper traffic and log
// lines. The session table runs each case on a fresh harness brought into its starting state,
// while the other tests use a fixture that starts one engine per test. Time comes from the harness
// clock, so cool-downs, grants and windows pass by moving that clock and not by waiting. Failure
// cases drop or damage tables through a second SQLite connection to the same file; such damage
// lasts for the rest of that test.
enum class Setup { kIdle, kGrace, kBlocking, kPaused };

// Gives the state string the engine reports, so a test can assert that the harness really reached
// the wanted start. The switch has no default, which lets a compiler warn when a new enumerator is
// left out; the "?" after it matches none of the four state names.
const char* setup_name(Setup s) {
  switch (s) {
    case Setup::kIdle:
      return "idle";
    case Setup::kGrace:
      return "grace_period";
    case Setup::kBlocking:
      return "blocking_active";
    case Setup::kPaused:
      return "paused";
  }
  return "?";
}

// Goes through the same serializer as the engine's replies, so these comparisons pin the message
// text but not the wire format. Tests that need to pin key names, key order or omitted fields
// spell out the raw JSON instead.
std::string ok_json(const std::string& message) {
  return IpcResponse::ok(message).to_json();
}
// Counterpart for refusals: error_json("x") stands for {"ok":false,"error":"x"}, the shape the raw
// literals in the whitelist and device tests write out by hand.
std::string error_json(const std::string& error) {
  return IpcResponse::error(error).to_json();
}

// The test framework builds a new fixture object for each test, so settings, tables and clock
// changes made through h do not carry over from one test to the next.
class ControlRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { h.start_engine(); }

  // Opens its own connection to the harness database file, which lets a test break the schema
  // behind the engine's back. A failed ASSERT leaves only this helper, not the calling test. On
  // success sqlite3_exec leaves err null, and sqlite3_free accepts null.
  void sql(const std::string& statement) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((h.dir + "/state.sqlite").c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }

  std::optional<std::string> setting(const std::string& key) {
    return h.db->lock()->get_setting(key);
  }

  // A read that yields no value turns into an empty list, so a test expecting entries fails on the
  // comparison. A test expecting an empty list could not tell the two apart, which is why
  // unreadable content is checked with a raw query further down.
  std::vector<std::string> blocklist() { return h.db->lock()->default_blocklist().value_or({}); }

  // Reads the clock that tests move by hand, so an audit row can be compared with the exact
  // millisecond of the request that wrote it.
  int64_t now_ms() { return h.clock->now_unix_ms(); }

  EngineHarness h;
};

// --- session requests -------------------------------------------------------

struct SessionCase {
  // Shown through SCOPED_TRACE when a check fails; without it a failure inside the loop would not
  // say which row it belongs to.
  const char* name;
  // Reached before the three flags below are applied, so "start lid blocking" means a session that
  // began with the lid open and whose lid was closed afterwards.
  Setup setup;
  bool lid_closed = false;
  // Written straight into the settings and not sent as a Disable request. That request would end a
  // running session or grace period and add its own audit row, which would spoil the case.
  bool disabled = false;
  // Sets a deadline 60 s ahead of the harness clock. The clock is not moved before the request
  // goes out, so the window is still open when it is handled.
  bool panic = false;
  CliRequest request;
  std::string reply;
  const char* state_after;
  std::vector<std::string> audit;  // operations written by the request
};

// Rows are positional initializers in field order: name, setup, lid closed, disabled, panic,
// request, reply, state afterwards, audit. The three flags sit side by side and share a type, so
// swapping two of them still compiles and silently tests something else. A new field in the middle
// of the struct means touching each row.
std::vector<SessionCase> session_cases() {
  // Shared by start and pause. The limit itself is accepted: MAX_LENGTH_S starts a session, while
  // MAX_LENGTH_S + 1 is refused and leaves the state as it was.
  const std::string too_long(LENGTH_TOO_LONG_TEXT);
  // Only a start from idle gets this text. With a session already running and the lid closed the
  // answer is the "already active" error, so that check has to win over the lid check.
  const std::string lid = "Mac lid is closed — open the lid to start a session";
  // Covers paused as well as blocking: a paused session still counts as active, and a start does
  // not resume it.
  const std::string active = "session already active";
  // Given for idle, grace and an already paused session alike, so a second pause neither extends
  // nor replaces the first.
  const std::string no_pause = "can only pause from blocking_active";
  // The 10 minutes named here match the 600'000 ms deadline that the settings test further down
  // expects in panic_until.
  const std::string panic_text = "blocking cleared — vellumtide paused for 10 minutes";
  using S = Setup;
  // Some patterns the rows pin: a manual start goes ahead even when disabled or in a panic window,
  // while a hook start answers ok and starts nothing. Ending a grace period writes no session_end,
  // because session_start is only written once blocking begins. Disable writes its own entry
  // before session_end, panic writes it after, and the comparison is order-sensitive.
  return {
      {"start idle",
       S::kIdle,
       false,
       false,
       false,
       r::Start{},
       ok_json("session started"),
       "blocking_active",
       {"session_start"}},
      {"start grace",
       S::kGrace,
       false,
       false,
       false,
       r::Start{60, "manual"},
       ok_json("session started"),
       "blocking_active",
       {"session_start"}},
      {"start blocking",
       S::kBlocking,
       false,
       false,
       false,
       r::Start{},
       error_json(active),
       "blocking_active",
       {}},
      {"start paused",
       S::kPaused,
       false,
       false,
       false,
       r::Start{},
       error_json(active),
       "paused",
       {}},
      {"start lid idle", S::kIdle, true, false, false, r::Start{}, error_json(lid), "idle", {}},
      {"start lid blocking",
       S::kBlocking,
       true,
       false,
       false,
       r::Start{},
       error_json(active),
       "blocking_active",
       {}},
      {"start disabled",
       S::kIdle,
       false,
       true,
       false,
       r::Start{},
       ok_json("session started"),
       "blocking_active",
       {"session_start"}},
      {"start panic",
       S::kIdle,
       false,
       false,
       true,
       r::Start{},
       ok_json("session started"),
       "blocking_active",
       {"session_start"}},
      {"start at bound",
       S::kIdle,
       false,
       false,
       false,
       r::Start{MAX_LENGTH_S, "manual"},
       ok_json("session started"),
       "blocking_active",
       {"session_start"}},
      {"start too long",
       S::kIdle,
       false,
       false,
       false,
       r::Start{MAX_LENGTH_S + 1, "manual"},
       error_json(too_long),
       "idle",
       {}},
      {"stop idle",
       S::kIdle,
       false,
       false,
       false,
       r::Stop{},
       error_json("no active session"),
       "idle",
       {}},
      {"stop grace",
       S::kGrace,
       false,
       false,
       false,
       r::Stop{},
       ok_json("session stopped"),
       "idle",
       {}},
      {"stop blocking",
       S::kBlocking,
       false,
       false,
       false,
       r::Stop{},
       ok_json("session stopped"),
       "idle",
       {"session_end"}},
      {"stop paused",
       S::kPaused,
       false,
       false,
       false,
       r::Stop{},
       ok_json("session stopped"),
       "idle",
       {"session_end"}},
      {"pause blocking",
       S::kBlocking,
       false,
       false,
       false,
       r::Pause{300},
       ok_json("session paused for 300s"),
       "paused",
       {"session_paused"}},
      {"pause idle",
       S::kIdle,
       false,
       false,
       false,
       r::Pause{300},
       error_json(no_pause),
       "idle",
       {}},
      {"pause grace",
       S::kGrace,
       false,
       false,
       false,
       r::Pause{300},
       error_json(no_pause),
       "grace_period",
       {}},
      {"pause paused",
       S::kPaused,
       false,
       false,
       false,
       r::Pause{300},
       error_json(no_pause),
       "paused",
       {}},
      {"pause too long",
       S::kBlocking,
       false,
       false,
       false,
       r::Pause{MAX_LENGTH_S + 1},
       error_json(too_long),
       "blocking_active",
       {}},
      {"disable idle",
       S::kIdle,
       false,
       false,
       false,
       r::Disable{},
       ok_json("vellumtide disabled"),
       "idle",
       {"disabled"}},
      {"disable grace",
       S::kGrace,
       false,
       false,
       false,
       r::Disable{},
       ok_json("vellumtide disabled"),
       "idle",
       {"disabled"}},
      {"disable blocking",
       S::kBlocking,
       false,
       false,
       false,
       r::Disable{},
       ok_json("vellumtide disabled"),
       "idle",
       {"disabled", "session_end"}},
      {"disable paused",
       S::kPaused,
       false,
       false,
       false,
       r::Disable{},
       ok_json("vellumtide disabled"),
       "idle",
       {"disabled", "session_end"}},
      {"enable blocking",
       S::kBlocking,
       false,
       true,
       false,
       r::Enable{},
       ok_json("vellumtide enabled"),
       "blocking_active",
       {"enabled"}},
      {"panic idle",
       S::kIdle,
       false,
       false,
       false,
       r::Panic{},
       ok_json(panic_text),
       "idle",
       {"panic"}},
      {"panic grace",
       S::kGrace,
       false,
       false,
       false,
       r::Panic{},
       ok_json(panic_text),
       "idle",
       {"panic"}},
      {"panic blocking",
       S::kBlocking,
       false,
       false,
       false,
       r::Panic{},
       ok_json(panic_text),
       "idle",
       {"session_end", "panic"}},
      {"hook start idle",
       S::kIdle,
       false,
       false,
       false,
       r::Hook{"session-start", "claude-code"},
       ok_json("ok"),
       "blocking_active",
       {"session_start"}},
      {"hook start grace",
       S::kGrace,
       false,
       false,
       false,
       r::Hook{"session-start", "cursor"},
       ok_json("ok"),
       "blocking_active",
       {"session_start"}},
      {"hook start blocking",
       S::kBlocking,
       false,
       false,
       false,
       r::Hook{"session-start", "cursor"},
       ok_json("ok"),
       "blocking_active",
       {}},
      {"hook start lid",
       S::kIdle,
       true,
       false,
       false,
       r::Hook{"session-start", "cursor"},
       ok_json("ok"),
       "idle",
       {}},
      {"hook start disabled",
       S::kIdle,
       false,
       true,
       false,
       r::Hook{"session-start", "cursor"},
       ok_json("ok"),
       "idle",
       {}},
      {"hook start panic",
       S::kIdle,
       false,
       false,
       true,
       r::Hook{"session-start", "cursor"},
       ok_json("ok"),
       "idle",
       {}},
      {"hook start disabled grace",
       S::kGrace,
       false,
       true,
       false,
       r::Hook{"session-start", "cursor"},
       ok_json("ok"),
       "grace_period",
       {}},
      {"hook end blocking",
       S::kBlocking,
       false,
       false,
       false,
       r::Hook{"session-end", "cursor"},
       ok_json("ok"),
       "idle",
       {"session_end"}},
      {"hook end idle",
       S::kIdle,
       false,
       false,
       false,
       r::Hook{"session-end", "cursor"},
       ok_json("ok"),
       "idle",
       {}},
      {"hook other case",
       S::kBlocking,
       false,
       false,
       false,
       r::Hook{"Session-Start", "cursor"},
       error_json("unknown hook event: Session-Start"),
       "blocking_active",
       {}},
  };
}

// Walks the table, and for each row builds the state, applies the flags, sends the request, then
// compares reply, state and newly written audit operations. An EXPECT failure lets the other rows
// run, while an ASSERT failure ends the whole test.
TEST(ControlSessionRequests, InEachStateThatChangesTheAnswer) {
  for (auto& c : session_cases()) {
    SCOPED_TRACE(c.name);
    // A new harness per row keeps cool-downs, settings and audit entries of one case from reaching
    // the next.
    EngineHarness e;
    e.start_engine();
    switch (c.setup) {
      case Setup::kIdle:
        break;
      case Setup::kGrace:
        e.enter_grace();
        break;
      case Setup::kBlocking:
        e.enter_blocking();
        break;
      case Setup::kPaused:
        e.enter_paused();
        break;
    }
    // If the harness missed the starting state, the later checks would be about a different case,
    // so the test stops here.
    ASSERT_EQ(e.state(), setup_name(c.setup));
    // Comes after the state switch on purpose. "hook start disabled grace" needs a grace period
    // that exists while the setting is on, and the setting has to be in place before the request
    // is sent.
    if (c.disabled) {
      ASSERT_TRUE(e.db->lock()->set_setting("disabled", "1").ok());
    }
    if (c.panic) {
      ASSERT_TRUE(e.db->lock()->set_panic_until(e.clock->now_unix_ms() + 60'000).ok());
    }
    e.lid_flag = c.lid_closed;
    // Reaching the starting state can write audit entries too. Remembering how many there were
    // lets the comparison below look only at what the request added.
    const size_t mark = e.audit_ops().size();
    const std::string before_id = e.session_id();

    EXPECT_EQ(e.request(c.request).to_json(), c.reply);
    EXPECT_EQ(e.state(), c.state_after);
    auto ops = e.audit_ops();
    // Compares the whole tail and not just the last entry, so an extra, missing or reordered
    // operation fails the case. The cast is there because iterator offsets are signed.
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(mark), ops.end()), c.audit);
    // A session started by the request carries its source.
    if (c.audit == std::vector<std::string>{"session_start"}) {
      auto row = e.session_row(e.session_id());
      ASSERT_TRUE(row);
      // For a hook the stored source is the one it sent, such as "claude-code". The other branch
      // also covers Start{} without arguments, which must still be recorded as "manual".
      if (auto* hook = std::get_if<r::Hook>(&c.request)) {
        EXPECT_EQ(row->trigger_source, hook->source);
      } else {
        EXPECT_EQ(row->trigger_source, "manual");
      }
    }
    // Refused requests leave the running session alone.
    if (c.audit.empty() && c.setup != Setup::kIdle && c.setup != Setup::kGrace) {
      EXPECT_EQ(e.session_id(), before_id);
    }
  }
}

// Both requests end a session but record it differently: a manual stop leaves was_completed false,
// a session-end hook sets it true. The id is read before each request, since the row has to be
// found after the session is over.
TEST_F(ControlRequestsTest, StopAndHookEndDifferInCompletion) {
  h.enter_blocking();
  std::string id = h.session_id();
  h.request(r::Stop{});
  EXPECT_FALSE(h.session_row(id)->was_completed);

  h.enter_blocking();
  id = h.session_id();
  // Gives the engine a known process name first, so the empty list checked below shows that the
  // hook cleared it and not that it was empty all along.
  h.watcher_saw("claude");
  h.request(r::Hook{"session-end", "cursor", "ide-1"});
  EXPECT_TRUE(h.session_row(id)->was_completed);
  EXPECT_TRUE(h.known_names().empty());
  EXPECT_TRUE(
      h.logged("DEBUG vellumtided::session: hook event event=session-end source=cursor "
               "ide_id=ide-1"));
}

TEST_F(ControlRequestsTest, StartUsesTheRequestedLength) {
  h.request(r::Start{2700, "manual"});
  const auto row = h.session_row(h.session_id());
  ASSERT_TRUE(row);
  auto status = h.request(r::Status{});
  ASSERT_TRUE(status.status);
  // The status block counts in seconds, unlike the millisecond times in the database rows, so a
  // request for 2700 s must give a difference of exactly 2700.
  EXPECT_EQ(*status.status->ends_at - *status.status->started_at, 2700);
}

TEST_F(ControlRequestsTest, DisableEnableAndPanicWriteTheirSettingsAndAuditRows) {
  h.request(r::Disable{});
  EXPECT_EQ(setting("disabled"), "1");
  // The fields are time, session id, operation and detail. The engine is idle in this test, so the
  // session id is empty for all three requests.
  EXPECT_EQ(h.audit_rows().back(), (AuditRow{now_ms(), std::nullopt, "disabled", std::nullopt}));
  EXPECT_TRUE(h.logged("INFO vellumtided::session: vellumtide disabled"));
  h.request(r::Enable{});
  // Enabling overwrites the setting with "0" and does not delete the key, so a reader has to
  // compare the value and not just look for its presence.
  EXPECT_EQ(setting("disabled"), "0");
  EXPECT_EQ(h.audit_rows().back(), (AuditRow{now_ms(), std::nullopt, "enabled", std::nullopt}));
  EXPECT_TRUE(h.logged("INFO vellumtided::session: vellumtide enabled"));

  h.request(r::Panic{});
  // The deadline is stored as absolute Unix milliseconds in text form: the request's time plus
  // 600'000 ms, which is 10 minutes.
  EXPECT_EQ(setting("panic_until"), std::to_string(now_ms() + 600'000));
  // Of the three entries, only panic carries a detail text; disabled and enabled leave it empty.
  EXPECT_EQ(h.audit_rows().back(),
            (AuditRow{now_ms(), std::nullopt, "panic", "user triggered emergency unblock"}));
  EXPECT_TRUE(h.logged("WARN vellumtided::session: PANIC — clearing all blocking immediately"));
  EXPECT_TRUE(h.db->lock()->is_panic_active());
}

TEST_F(ControlRequestsTest, StatusReplyCarriesOnlyTheStatusBlock) {
  // Written as raw JSON to pin that fields without a value are left out: an idle status has no
  // start or end time and no nulls in their place.
  EXPECT_EQ(h.request(r::Status{}).to_json(),
            R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"disabled":false}})");
  h.enter_blocking();
  auto reply = h.request(r::Status{});
  // Compares with the engine's own status object, so the reply must pass it on unchanged while a
  // session runs.
  EXPECT_EQ(reply.status, h.engine().status());
  EXPECT_FALSE(reply.message || reply.error_text || reply.audit || reply.data);
}

// --- hook cool-down ---------------------------------------------------------

TEST_F(ControlRequestsTest, HookStartCooldownIsPerSourceAndCountsIgnoredStarts) {
  // The reply is "ok" whether the start was carried out, ignored or rate-limited. Only the state
  // and the log tell these apart, so both are checked after the calls.
  auto hook_start = [&](const std::string& source) {
    return h.request(r::Hook{"session-start", source, std::nullopt}).to_json();
  };
  EXPECT_EQ(hook_start("claude-code"), ok_json("ok"));
  EXPECT_EQ(h.state(), "blocking_active");
  // Stopping the session must not clear the cool-down; otherwise the next hook from the same
  // source would start a session again.
  h.request(r::Stop{});

  // 10 s later the same source is rate-limited; another source is not.
  h.clock->advance(seconds(10));
  EXPECT_EQ(hook_start("claude-code"), ok_json("ok"));
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: SessionStart rate-limited — ignoring "
               "source=claude-code"));
  EXPECT_EQ(hook_start("cursor"), ok_json("ok"));
  EXPECT_EQ(h.state(), "blocking_active");

  // A start while blocking does nothing but still resets the cool-down.
  h.clock->advance(seconds(25));
  // Timeline from the first request: cursor is accepted at 10 s, the session is stopped and a new
  // one entered at 35 s, and cursor's next start comes at 45 s. It is then refused at 74 s, 29 s
  // later, and accepted at 75 s.
  h.request(r::Stop{});
  h.enter_blocking();
  h.clock->advance(seconds(10));  // 35 s after cursor's start: accepted, nothing starts
  EXPECT_EQ(hook_start("cursor"), ok_json("ok"));
  h.request(r::Stop{});
  h.clock->advance(seconds(29));  // 29 s after that accepted start
  // Drops the rate-limit line that claude-code caused earlier, so the log check below can only be
  // met by this refusal.
  h.clear_records();
  EXPECT_EQ(hook_start("cursor"), ok_json("ok"));
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.logged("rate-limited"));

  // 30 whole seconds after the last accepted one: accepted.
  h.clock->advance(seconds(1));
  // The refusal one second earlier must not have restarted the cool-down. Had it done so, only 1 s
  // would have passed here and this start would be ignored too.
  EXPECT_EQ(hook_start("cursor"), ok_json("ok"));
  EXPECT_EQ(h.state(), "blocking_active");
}

TEST_F(ControlRequestsTest, HookStartWhileHeldOffStartsNothingAndRecordsNoCooldown) {
  auto hook_start = [&] {
    return h.request(r::Hook{"session-start", "cursor", std::nullopt}).to_json();
  };
  // Disabled: nothing starts; right after enable the next start is carried out.
  h.request(r::Disable{});
  EXPECT_EQ(hook_start(), ok_json("ok"));
  EXPECT_EQ(h.state(), "idle");
  EXPECT_TRUE(h.logged("SessionStart ignored"));
  h.request(r::Enable{});
  // One second is far inside the 30 s cool-down, so the accepted start below shows that the
  // ignored one was not recorded.
  h.clock->advance(seconds(1));
  EXPECT_EQ(hook_start(), ok_json("ok"));
  EXPECT_EQ(h.state(), "blocking_active");

  // The panic window: the session ends and the hook does not bring it back.
  h.clock->advance(seconds(60));
  h.request(r::Panic{});
  EXPECT_EQ(hook_start(), ok_json("ok"));
  EXPECT_EQ(h.state(), "idle");
  // The panic request came 61 s into the test, so its window runs to 661 s. This probe lands at
  // 601 s, still inside, and the start after the next advance comes at 662 s, one second after the
  // end.
  h.clock->advance(minutes(9));
  EXPECT_EQ(hook_start(), ok_json("ok"));
  EXPECT_EQ(h.state(), "idle");
  // Once the window is over, a start a second later is not rate-limited.
  h.clock->advance(minutes(1) + seconds(1));
  h.clear_records();
  EXPECT_EQ(hook_start(), ok_json("ok"));
  EXPECT_EQ(h.state(), "blocking_active");
  EXPECT_FALSE(h.logged("rate-limited"));
}

// A closed lid differs from disabled and panic: the start is recorded for the cool-down although
// no session begins. With the lid open again 5 s later, the second hook therefore still leaves the
// engine idle.
TEST_F(ControlRequestsTest, HookStartWithTheLidClosedStillStartsTheCooldown) {
  h.lid_flag = true;
  h.request(r::Hook{"session-start", "cursor", std::nullopt});
  h.lid_flag = false;
  h.clock->advance(seconds(5));
  h.request(r::Hook{"session-start", "cursor", std::nullopt});
  EXPECT_EQ(h.state(), "idle");
}

// --- audit ------------------------------------------------------------------

TEST_F(ControlRequestsTest, AuditReturnsAtMostAHundredRowsNewestFirstSinceTheGivenTime) {
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(h.db->lock()->audit("op" + std::to_string(i), std::nullopt, std::nullopt).ok());
    // One millisecond per row gives each row its own timestamp, so "newest first" has a single
    // right order and a time limit can cut between two rows.
    h.clock->advance(milliseconds(1));
  }
  auto all = h.request(r::Audit{});
  ASSERT_TRUE(all.audit);
  // Rows op0 to op119 exist; the newest hundred are op119 down to op20, and the cut drops the
  // oldest ones.
  ASSERT_EQ(all.audit->size(), 100u);
  EXPECT_EQ(all.audit->front().operation, "op119");
  EXPECT_EQ(all.audit->back().operation, "op20");

  // The clock stands 1 ms past op119, so now minus 3 is exactly the time of op117. The limit is
  // inclusive, which gives op117, op118 and op119.
  const int64_t since = now_ms() - 3;  // the last three rows
  auto recent = h.request(r::Audit{since});
  ASSERT_TRUE(recent.audit);
  ASSERT_EQ(recent.audit->size(), 3u);
  EXPECT_EQ(recent.audit->front(), (AuditEntry{now_ms() - 1, std::nullopt, "op119", std::nullopt}));
}

// Unlike the device, session and trigger lists, which report a database error, a failed audit read
// is answered as a success with no rows.
TEST_F(ControlRequestsTest, AuditOnAFailingDatabaseAnswersAnEmptyList) {
  sql("DROP TABLE audit_log");
  EXPECT_EQ(h.request(r::Audit{}).to_json(), R"({"ok":true,"audit":[]})");
}

// --- whitelist --------------------------------------------------------------

TEST_F(ControlRequestsTest, WhitelistLengthTexts) {
  struct Case {
    int64_t duration_ms;
    const char* text;
  };
  // Lengths are cut down, not rounded: 90'000 ms reads "1m" and 1'999 ms reads "1s". Minutes are
  // used from 60'000 ms on, so 59'999 ms is still "59s".
  const Case cases[] = {{90'000, "1m"}, {59'999, "59s"}, {120'000, "2m"},
                        {60'000, "1m"}, {1'000, "1s"},   {1'999, "1s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(h.request(r::Whitelist{"news.example", c.duration_ms, std::nullopt}).to_json(),
              ok_json(std::string("news.example allowed for ") + c.text));
  }
  // The limit is checked in milliseconds here, so a single millisecond over is enough for a
  // refusal.
  EXPECT_EQ(h.request(r::Whitelist{"a.example", MAX_LENGTH_MS + 1, std::nullopt}).to_json(),
            error_json(std::string(LENGTH_TOO_LONG_TEXT)));
}

// A grant under a second has run out before the list goes out: refused, in
// a session or not, and nothing is stored, audited or sent.
TEST_F(ControlRequestsTest, WhitelistShorterThanASecondIsRefused) {
  // Counts rows in the table itself and not the active grants, because a stored grant that had
  // already run out would not have to show up as active. The lambda returns a value, so it uses
  // EXPECT: a failing ASSERT does a bare return and would not compile here.
  auto grant_rows = [this] {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open((h.dir + "/state.sqlite").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM whitelist_entries", -1, &stmt, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return n;
  };
  // Idle has to come first, because the same harness stays in the session once it has been
  // entered.
  for (const bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "in a session" : "idle");
    if (in_session) h.enter_blocking();
    // Entering the session sends requests to the helper; clearing them means the emptiness check
    // below speaks only about the refused grants.
    h.helper->clear();
    const size_t audits = h.audit_rows().size();
    // 999 is the largest refused length; 1'000 is accepted in the test above. INT64_MIN is
    // included because careless arithmetic on it, such as negating it, would overflow.
    for (int64_t ms : {int64_t{0}, int64_t{999}, int64_t{-5'000}, INT64_MIN}) {
      EXPECT_EQ(h.request(r::Whitelist{"reddit.com", ms, std::nullopt}).to_json(),
                error_json("whitelist length must be at least 1 second"));
    }
    EXPECT_EQ(grant_rows(), 0);
    EXPECT_EQ(h.audit_rows().size(), audits);
    EXPECT_TRUE(h.helper->requests().empty());
  }
}

TEST_F(ControlRequestsTest, WhitelistOutsideASessionOnlyStoresTheGrant) {
  // Stored, audited and answered in the blocklist's form: trimmed, ASCII
  // letters lower-cased, nothing else touched.
  EXPECT_EQ(h.request(r::Whitelist{" Reddit.com\u00a0", 90'000, "docs"}).to_json(),
            ok_json("reddit.com allowed for 1m"));
  EXPECT_EQ(h.db->lock()->active_whitelist().value(), std::vector<std::string>{"reddit.com"});
  EXPECT_EQ(h.audit_rows().back(), (AuditRow{now_ms(), std::nullopt, "whitelist_grant",
                                             "domain=reddit.com duration_ms=90000"}));
  // With no session there is no applied list to change, so the grant stays in the database and the
  // helper hears nothing.
  EXPECT_TRUE(h.helper->requests().empty());
  EXPECT_EQ(h.request(r::Whitelist{"\u00c9COLE.Example", 1000, std::nullopt}).to_json(),
            ok_json("\u00c9cole.example allowed for 1s"));
  // Nothing to allow: refused, nothing stored.
  for (const char* blank : {"", " \t\u00a0"}) {
    EXPECT_EQ(h.request(r::Whitelist{blank, 1000, std::nullopt}).to_json(),
              R"({"ok":false,"error":"whitelist failed: domain is empty"})");
  }
  // The two entries are the earlier successful grants. Both are still active because the clock has
  // not moved, and neither blank name added a row.
  EXPECT_EQ(h.db->lock()->active_whitelist().value().size(), 2u);
}

TEST_F(ControlRequestsTest, WhitelistDuringASessionLiftsTheDomainUntilTheGrantRunsOut) {
  h.enter_blocking();
  const std::string id = h.session_id();
  h.helper->clear();
  // Typed in capitals: the grant still lifts the lower-case blocklist entry.
  EXPECT_EQ(h.request(r::Whitelist{"\tReddit.COM ", 120'000, std::nullopt}).to_json(),
            ok_json("reddit.com allowed for 2m"));
  // Within a session the audit row carries the session id, where the same grant outside a session
  // leaves it empty.
  EXPECT_EQ(h.audit_rows().back(),
            (AuditRow{now_ms(), id, "whitelist_grant", "domain=reddit.com duration_ms=120000"}));
  auto reqs = h.helper->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].cmd, "applyBlocklist");
  // This would also hold if the domain had never been on the list. The count of one in the second
  // request, after the grant has ended, shows that it was there and was really lifted.
  EXPECT_EQ(std::count(reqs[0].domains.begin(), reqs[0].domains.end(), "reddit.com"), 0);

  // Runs for exactly the length of the grant: the domain must be back at 120 s, by one further
  // request and without waiting for a later change.
  h.run_for(milliseconds(120'000));
  reqs = h.helper->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(std::count(reqs[1].domains.begin(), reqs[1].domains.end(), "reddit.com"), 1);
}

// The database's own message is passed on behind a fixed prefix, so the caller sees which table
// was the problem.
TEST_F(ControlRequestsTest, WhitelistFailuresAnswerWithTheDatabaseError) {
  sql("DROP TABLE whitelist_entries");
  EXPECT_EQ(h.request(r::Whitelist{"a.com", 1000, std::nullopt}).to_json(),
            error_json("whitelist failed: no such table: whitelist_entries"));
}

// The grant table is intact here and only the audit write can fail. That alone turns the reply
// into an error; the request does not report success with its audit entry missing.
TEST_F(ControlRequestsTest, WhitelistWithAFailedAuditAfterTheGrantIsAnError) {
  sql("DROP TABLE audit_log");
  EXPECT_EQ(h.request(r::Whitelist{"a.com", 1000, std::nullopt}).to_json(),
            error_json("whitelist failed: no such table: audit_log"));
}

// --- devices ----------------------------------------------------------------

class DeviceRequestsTest : public ControlRequestsTest {
 protected:
  // A paired device has two halves: a database row and a peer pinned in the pairing manager. The 5
  // ms step gives successive devices different pairing times, which the newest-first order in the
  // removal test depends on. It also means a caller wanting the pairing time must read the clock
  // before calling.
  void add_device(const std::string& id, const std::string& name) {
    ASSERT_TRUE(h.db->lock()->upsert_paired_device(id, name, {1, 2}).ok());
    h.pair(id);
    h.clock->advance(milliseconds(5));
  }
  // Asks the pairing manager and not the database, so a test can tell a revoked certificate from a
  // deleted device row.
  bool pinned(const std::string& id) {
    for (const auto& p : h.pairing->peers()) {
      if (p.device_id == id) return true;
    }
    return false;
  }
};

TEST_F(DeviceRequestsTest, ListAndRename) {
  EXPECT_EQ(h.request(r::ListDevices{}).to_json(), R"({"ok":true,"data":[]})");
  // Taken before add_device moves the clock; the row carries this same value as both pairing time
  // and last-seen time.
  const int64_t t0 = now_ms();
  add_device("d-1", "Phone");
  EXPECT_EQ(h.request(r::ListDevices{}).to_json(),
            R"({"ok":true,"data":[{"device_id":"d-1","last_seen_at":)" + std::to_string(t0) +
                R"(,"name":"Phone","paired_at":)" + std::to_string(t0) + "}]}");

  EXPECT_EQ(h.request(r::RenameDevice{"d-1", "Work phone"}).to_json(),
            ok_json("device renamed to 'Work phone'"));
  // Renaming goes by device id, whereas removal below goes by name. An unknown id is an error of
  // its own and not a silent success.
  EXPECT_EQ(h.request(r::RenameDevice{"d-9", "x"}).to_json(),
            error_json("no device with id 'd-9'"));
  sql("DROP TABLE paired_devices");
  EXPECT_EQ(h.request(r::ListDevices{}).to_json(),
            error_json("db error: no such table: paired_devices"));
  EXPECT_EQ(h.request(r::RenameDevice{"d-1", "x"}).to_json(),
            error_json("db error: no such table: paired_devices"));
}

// Removal by name takes in all devices sharing it. For each match the pinned certificate, the open
// connection, the delivery record and the database row must go, while the differently named tablet
// keeps its own.
TEST_F(DeviceRequestsTest, RemoveRevokesEveryDeviceOfThatName) {
  add_device("d-1", "Phone");
  add_device("d-2", "Phone");
  add_device("d-3", "Tablet");
  h.enter_blocking();  // pushes make delivery records for every phone
  ASSERT_EQ(h.engine().device_delivery_count_for_test(), 3u);

  EXPECT_EQ(h.request(r::RemoveDevice{"Phone"}).to_json(),
            ok_json("Phone removed and access revoked"));
  EXPECT_FALSE(pinned("d-1"));
  EXPECT_FALSE(pinned("d-2"));
  EXPECT_TRUE(pinned("d-3"));
  // In the order of the device list (newest pairing first).
  EXPECT_EQ(h.phones->dropped, (std::vector<std::string>{"d-2", "d-1"}));
  EXPECT_EQ(h.engine().device_delivery_count_for_test(), 1u);
  for (const char* id : {"d-1", "d-2"}) {
    EXPECT_TRUE(
        h.logged(std::string("INFO vellumtided::session: peer cert revoked device_id=") + id));
    EXPECT_TRUE(
        h.logged(std::string("INFO vellumtided::transport: transport: mTLS connection deregistered "
                             "device_id=") +
                 id));
  }
  EXPECT_EQ(h.audit_rows().back(), (AuditRow{now_ms(), std::nullopt, "device_removed", "Phone"}));
  auto left = h.db->lock()->list_devices().value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["device_id"], "d-3");

  // Nothing carries that name any more, so repeating the request is an error and not a second
  // success.
  EXPECT_EQ(h.request(r::RemoveDevice{"Phone"}).to_json(), error_json("no device named 'Phone'"));
}

TEST_F(DeviceRequestsTest, RemoveWithoutAPinnedCertificateWarns) {
  // Adds only the database row and skips the pairing step, so there is nothing pinned to revoke.
  // The removal still succeeds and the gap shows up only as a warning in the log.
  ASSERT_TRUE(h.db->lock()->upsert_paired_device("d-1", "Phone", {1}).ok());
  EXPECT_EQ(h.request(r::RemoveDevice{"Phone"}).to_json(),
            ok_json("Phone removed and access revoked"));
  EXPECT_TRUE(h.logged("WARN vellumtided::session: no pinned cert found to revoke device_id=d-1"));
}

TEST_F(DeviceRequestsTest, FailedRevocationStillRemovesButAnswersAnError) {
  add_device("d-1", "Phone");
  // Switched on after the device has been paired, so the failure hits the revocation and not the
  // setup.
  h.keychain_store->fail_writes(true);
  const std::string reply = h.request(r::RemoveDevice{"Phone"}).to_json();
  // Only the start of the reply is compared, because the rest is the key store's own error text. A
  // result of 0 from rfind with position 0 means "begins with".
  EXPECT_EQ(
      reply.rfind(R"({"ok":false,"error":"Phone removed, but revoking its access failed: )", 0), 0u)
      << reply;
  EXPECT_TRUE(
      h.logged("ERROR vellumtided::session: cert revocation failed — device may still be "
               "able to connect device_id=d-1 error="));
  // The failed revocation must not stop the other steps: the connection is dropped, the row is
  // gone and the audit entry is written. Only the reply says that access may remain.
  EXPECT_EQ(h.phones->dropped, std::vector<std::string>{"d-1"});
  EXPECT_TRUE(h.db->lock()->list_devices().value().empty());
  EXPECT_EQ(h.audit_ops().back(), "device_removed");
}

// The matching devices are looked up in the database first. When that fails, neither the pinned
// certificate nor the connection may be touched, or a device would lose access while the caller is
// told of an error.
TEST_F(DeviceRequestsTest, RemoveOnAFailingDatabaseRemovesNothing) {
  add_device("d-1", "Phone");
  sql("DROP TABLE paired_devices");
  EXPECT_EQ(h.request(r::RemoveDevice{"Phone"}).to_json(),
            error_json("db error: no such table: paired_devices"));
  EXPECT_TRUE(pinned("d-1"));
  EXPECT_TRUE(h.phones->dropped.empty());
}

// --- sessions ---------------------------------------------------------------

TEST_F(ControlRequestsTest, ListSessionsTodayOnlyAndExport) {
  const char* saved_tz = getenv("TZ");
  // Copied into a string at once, since the text getenv points to may change when setenv runs.
  // Later the old pointer is only tested for null.
  const std::string saved = saved_tz ? saved_tz : "";
  // "Today" depends on the local time zone, so it is fixed to UTC for this test; tzset makes the C
  // library pick up the change.
  setenv("TZ", "UTC", 1);
  tzset();

  // Yesterday 23:00 UTC, then today 01:00 UTC.
  h.clock->set_unix_ms(1'700'089'200'000);  // 2023-11-15 23:00:00 UTC
  h.request(r::Start{60, "manual"});
  const std::string yesterday = h.session_id();
  h.request(r::Stop{});
  h.clock->set_unix_ms(1'700'096'400'000);  // 2023-11-16 01:00:00 UTC
  h.request(r::Start{60, "manual"});
  const std::string today = h.session_id();

  // Reads data without checking that it is set, so it is only for replies that carry a list; the
  // error replies further down are compared as text.
  auto ids = [](const IpcResponse& reply) {
    std::vector<std::string> out;
    for (const auto& row : *reply.data) out.push_back(row["session_id"].get<std::string>());
    return out;
  };
  auto only_today = h.request(r::ListSessions{true});
  EXPECT_EQ(ids(only_today), std::vector<std::string>{today});
  // The second session is still running, which is why its end time is null and not left out,
  // unlike the empty fields of a status reply.
  EXPECT_EQ(
      only_today.to_json(),
      R"({"ok":true,"data":[{"ended_at":null,"ios_blocked":false,"mac_blocked":true,)"
      R"("session_id":")" +
          today +
          R"(","started_at":1700096400000,"trigger_source":"manual","was_completed":false}]})");
  // Without the filter both sessions come back, newest first. The export below has to give exactly
  // the same text as this listing.
  EXPECT_EQ(ids(h.request(r::ListSessions{false})), (std::vector<std::string>{today, yesterday}));
  auto exported = h.request(r::ExportSessions{});
  EXPECT_EQ(exported.to_json(), h.request(r::ListSessions{false}).to_json());

  sql("DROP TABLE sessions");
  EXPECT_EQ(h.request(r::ExportSessions{}).to_json(),
            error_json("db error: no such table: sessions"));
  EXPECT_EQ(h.request(r::ListSessions{true}).to_json(),
            error_json("db error: no such table: sessions"));

  // Unsetting is a separate case because an empty TZ is not the same as none at all. The checks
  // above are EXPECTs, so a failed one does not return early and skip this restore for later tests
  // in the process.
  if (saved_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// --- triggers ---------------------------------------------------------------

TEST_F(ControlRequestsTest, TriggerRequests) {
  struct Case {
    CliRequest request;
    std::string reply;
  };
  // The rows run in order against one database and build on each other: zed is added, refused as a
  // duplicate, then removed, and only then is it missing. Adding trims and lower-cases the name,
  // while removing compares it as given, so "ZED" finds nothing although zed exists.
  const Case cases[] = {
      {r::AddTrigger{"  Zed\t", 45}, ok_json("trigger 'zed' added (grace 45s)")},
      // An existing row stays as it is, and the reply says so.
      {r::AddTrigger{"zed", 99}, ok_json("trigger 'zed' already exists (grace 45s, enabled) — "
                                         "unchanged")},
      {r::AddTrigger{" CODE", 10}, ok_json("trigger 'code' already exists (grace 30s, "
                                           "disabled) — unchanged")},
      {r::AddTrigger{" \u00a0", 10}, error_json("trigger name is empty")},
      {r::AddTrigger{"ZSH", 10}, error_json("'zsh' is a system process and can't be a trigger")},
      {r::RemoveTrigger{"ZED"}, error_json("no trigger named 'ZED'")},
      {r::RemoveTrigger{"zed"}, ok_json("trigger 'zed' removed")},
      {r::RemoveTrigger{"zed"}, error_json("no trigger named 'zed'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize_cli_request(c.request).value());
    EXPECT_EQ(h.request(c.request).to_json(), c.reply);
    // Runs for both add requests that name zed. After the second, which asked for 99 s, the row
    // must still hold the 45 s of the first.
    if (std::holds_alternative<r::AddTrigger>(c.request) &&
        c.reply.find("'zed'") != std::string::npos) {
      EXPECT_EQ(h.db->lock()->find_trigger("zed").value(), (TriggerRow{"zed", true, 45}));
    }
  }
  // The refused add must not switch the disabled trigger on or change its 30 s grace.
  EXPECT_EQ(h.db->lock()->find_trigger("code").value(), (TriggerRow{"code", false, 30}));
  auto listed = h.request(r::ListTriggers{});
  ASSERT_TRUE(listed.data);
  const auto& first = (*listed.data)[0];
  EXPECT_EQ(first.dump(), R"({"enabled":true,"grace_s":0,"process":"claude"})");

  sql("DROP TABLE trigger_processes");
  // Listing, adding and removing must each report the missing table, with the same text.
  for (const CliRequest& req : std::vector<CliRequest>{r::ListTriggers{}, r::AddTrigger{"zed", 1},
                                                       r::RemoveTrigger{"zed"}}) {
    EXPECT_EQ(h.request(req).to_json(), error_json("db error: no such table: trigger_processes"));
  }
}

// --- blocklist --------------------------------------------------------------

TEST_F(ControlRequestsTest, ListBlocklistShowsWhitelistingOnlyWhileBlocking) {
  ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com", "b.com"}).ok());
  // Stored directly and before any session, so the idle listing below can show that an existing
  // grant is not reported as whitelisting until blocking starts.
  ASSERT_TRUE(h.db->lock()->add_whitelist("b.com", 60'000, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(
      h.request(r::ListBlocklist{}).to_json(),
      R"({"ok":true,"data":{"domains":[{"active":false,"domain":"a.com","whitelisted":false},)"
      R"({"active":false,"domain":"b.com","whitelisted":false}],"mac_blocked":false,)"
      R"("session_active":false}})");
  h.enter_blocking();
  EXPECT_EQ(h.request(r::ListBlocklist{}).to_json(),
            R"({"ok":true,"data":{"domains":[{"active":true,"domain":"a.com","whitelisted":false},)"
            R"({"active":false,"domain":"b.com","whitelisted":true}],"mac_blocked":true,)"
            R"("session_active":true}})");
  // A paused session counts as not active in this listing, the same as no session at all.
  h.request(r::Pause{60});
  EXPECT_NE(h.request(r::ListBlocklist{}).to_json().find(R"("session_active":false)"),
            std::string::npos);
  sql("DROP TABLE blocklists");
  // An unreadable list comes back as an empty one with ok set, not as an error.
  EXPECT_EQ(h.request(r::ListBlocklist{}).to_json(),
            R"({"ok":true,"data":{"domains":[],"mac_blocked":false,"session_active":false}})");
}

// The status column follows what the helper confirmed: nothing is
// "blocking" while the session's apply has failed, and a grant that could
// not be lifted yet still shows its domain as blocked.
TEST_F(ControlRequestsTest, ListBlocklistShowsWhatTheHostsFileHolds) {
  ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com", "b.com"}).ok());
  // The session is active but nothing is blocked: session_active follows the engine's state, while
  // active and mac_blocked follow what the helper has accepted.
  const std::string not_applied =
      R"({"ok":true,"data":{"domains":[{"active":false,"domain":"a.com","whitelisted":false},)"
      R"({"active":false,"domain":"b.com","whitelisted":false}],"mac_blocked":false,)"
      R"("session_active":true}})";
  h.helper->fail_with("helper busy");
  h.enter_blocking();
  EXPECT_EQ(h.request(r::ListBlocklist{}).to_json(), not_applied);

  h.helper->succeed();
  h.run_for(seconds(60));  // the next Tick sends the owed apply
  const std::string both_blocked =
      R"({"ok":true,"data":{"domains":[{"active":true,"domain":"a.com","whitelisted":false},)"
      R"({"active":true,"domain":"b.com","whitelisted":false}],"mac_blocked":true,)"
      R"("session_active":true}})";
  EXPECT_EQ(h.request(r::ListBlocklist{}).to_json(), both_blocked);

  h.helper->fail_with("helper busy");
  // The request fails because the helper refuses the update, yet the grant stays stored. The later
  // retry lifts b.com without a second request. Its 600 s easily outlast the 60 s run below, so it
  // cannot expire before the retry.
  EXPECT_FALSE(h.request(r::Whitelist{"b.com", 600'000, std::nullopt}).success);
  EXPECT_EQ(h.request(r::ListBlocklist{}).to_json(), both_blocked);
  h.helper->succeed();
  h.run_for(seconds(60));
  EXPECT_EQ(h.request(r::ListBlocklist{}).to_json(),
            R"({"ok":true,"data":{"domains":[{"active":true,"domain":"a.com","whitelisted":false},)"
            R"({"active":false,"domain":"b.com","whitelisted":true}],"mac_blocked":true,)"
            R"("session_active":true}})");
}

TEST_F(ControlRequestsTest, AddBlocklistRequests) {
  ASSERT_TRUE(h.db->lock()->set_default_blocklist({"a.com"}).ok());
  struct Case {
    std::string domain;
    std::string reply;
  };
  // The first row adds news.example and the second depends on it. Names are compared after
  // trimming, lower-casing and dropping the trailing dot, so "NEWS.example" and "a.com." both
  // count as duplicates, and the reply shows the cleaned form.
  const Case cases[] = {
      {" News.Example. ", ok_json("'news.example' added to blocklist")},
      {"NEWS.example", error_json("'news.example' is already blocked")},
      {"a.com.", error_json("'a.com' is already blocked")},
      {"nodot", error_json("invalid domain: domain must contain a dot")},
      {"", error_json("invalid domain: domain is empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(h.request(r::AddBlocklist{c.domain}).to_json(), c.reply);
  }
  // The new domain goes to the end, and none of the refused rows left anything behind.
  EXPECT_EQ(blocklist(), (std::vector<std::string>{"a.com", "news.example"}));
  EXPECT_TRUE(h.helper->requests().empty());  // no session: no re-apply
}

TEST_F(ControlRequestsTest, AddBlocklistCapIs2048) {
  std::vector<std::string> list;
  // Fills the list to one below the cap, d0 to d2046. The first add then makes it 2048 and is
  // accepted; the next is refused and the size stays at 2048.
  for (int i = 0; i < 2047; ++i) list.push_back("d" + std::to_string(i) + ".com");
  ASSERT_TRUE(h.db->lock()->set_default_blocklist(list).ok());
  EXPECT_EQ(h.request(r::AddBlocklist{"x2047.com"}).to_json(),
            ok_json("'x2047.com' added to blocklist"));
  EXPECT_EQ(h.request(r::AddBlocklist{"x2048.com"}).to_json(),
            error_json("blocklist is at the 2048-domain cap (CLAUDE.md)"));
  EXPECT_EQ(blocklist().size(), 2048u);
}

TEST_F(ControlRequestsTest, AddBlocklistCreatesTheMissingListButNeverReplacesAnUnreadableOne) {
  // Removes the row but keeps the table: a missing default list is created by the first add,
  // whereas a missing table would be a database error.
  sql("DELETE FROM blocklists");
  EXPECT_EQ(h.request(r::AddBlocklist{"a.com"}).to_json(), ok_json("'a.com' added to blocklist"));
  EXPECT_EQ(blocklist(), std::vector<std::string>{"a.com"});

  sql("UPDATE blocklists SET domains = 'not json' WHERE is_default = 1");
  const std::string reply = h.request(r::AddBlocklist{"b.com"}).to_json();
  // Only the prefix is fixed, since what follows describes the parse failure. Treating unreadable
  // content as an empty list would have overwritten it with just b.com.
  EXPECT_EQ(reply.rfind(R"({"ok":false,"error":"db error: )", 0), 0u) << reply;
  // The stored text is read raw because blocklist() would turn the unreadable value into an empty
  // list and hide whether it had been replaced.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((h.dir + "/state.sqlite").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT domains FROM blocklists WHERE is_default = 1", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text pointer belongs to the statement, so it has to be compared before sqlite3_finalize.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "not json");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST_F(ControlRequestsTest, RemoveBlocklistRequests) {
  // reddit.com is in the list twice on purpose: one removal must take out both copies, report the
  // count, and leave the order of the others alone.
  ASSERT_TRUE(
      h.db->lock()->set_default_blocklist({"a.com", "reddit.com", "b.com", "reddit.com"}).ok());
  EXPECT_EQ(h.request(r::RemoveBlocklist{"  Reddit.COM.. "}).to_json(),
            ok_json("'reddit.com' removed from blocklist (2 entries)"));
  EXPECT_EQ(blocklist(), (std::vector<std::string>{"a.com", "b.com"}));
  // The same clean-up applies to the name given here, and a single hit switches the wording to
  // "entry".
  EXPECT_EQ(h.request(r::RemoveBlocklist{"A.com"}).to_json(),
            ok_json("'a.com' removed from blocklist (1 entry)"));
  EXPECT_EQ(h.request(r::RemoveBlocklist{"a.com"}).to_json(),
            error_json("'a.com' is not in the blocklist"));
  EXPECT_EQ(blocklist(), std::vector<std::string>{"b.com"});
}

TEST_F(ControlRequestsTest, BlocklistChangesWhileBlockingReapplyAndLogFailures) {
  h.enter_blocking();
  const std::string id = h.session_id();
  // Forgets the apply sent when the session began, so the single request found below is the one
  // caused by the add.
  h.helper->clear();
  EXPECT_EQ(h.request(r::AddBlocklist{"news.example"}).to_json(),
            ok_json("'news.example' added to blocklist"));
  auto reqs = h.helper->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The re-apply belongs to the running session and does not open a new one.
  EXPECT_EQ(reqs[0].session_id, id);
  EXPECT_EQ(reqs[0].domains.back(), "news.example");

  h.helper->fail_with("boom");
  // The list in the database has changed, so the reply is a success although the helper refused
  // the update; the failure goes only to the log. A whitelist grant that the helper refuses is
  // answered as a failure instead.
  EXPECT_EQ(h.request(r::RemoveBlocklist{"news.example"}).to_json(),
            ok_json("'news.example' removed from blocklist (1 entry)"));
  EXPECT_TRUE(
      h.logged("ERROR vellumtided::session: re-apply after remove failed "
               "domain=news.example error=helper rejected request: boom"));
  EXPECT_EQ(h.request(r::AddBlocklist{"other.example"}).to_json(),
            ok_json("'other.example' added to blocklist"));
  EXPECT_TRUE(
      h.logged("ERROR vellumtided::session: re-apply after add failed "
               "domain=other.example error=helper rejected request: boom"));
}

// --- errors, version, pairing, relay secret -----------------------------------

TEST_F(ControlRequestsTest, ReportErrorsGroupsTheErrorLog) {
  EXPECT_EQ(h.request(r::ReportErrors{}).to_json(), R"({"ok":true,"data":[]})");
  // Two push rows from the same source with times 5 and 9 must merge into one entry with count 2
  // and last_seen 9. The row without a source forms its own group and keeps null in the reply.
  sql("INSERT INTO error_log (event, source, ts) VALUES ('push', 'relay', 5), ('push', 'relay', 9),"
      " ('x', NULL, 7)");
  EXPECT_EQ(h.request(r::ReportErrors{}).to_json(),
            R"({"ok":true,"data":[{"count":2,"event":"push","last_seen":9,"source":"relay"},)"
            R"({"count":1,"event":"x","last_seen":7,"source":null}]})");
  sql("DROP TABLE error_log");
  EXPECT_EQ(h.request(r::ReportErrors{}).to_json(),
            error_json("db error: no such table: error_log"));
}

TEST_F(ControlRequestsTest, VersionAndPair) {
  // The version macro is joined to the raw strings around it by literal concatenation, so it has
  // to expand to a quoted string.
  EXPECT_EQ(h.request(r::GetVersion{}).to_json(),
            R"({"ok":true,"data":{"agent":")" VT_PROJECT_VERSION R"("}})");
  // No pairing listener: no offer that could never be redeemed.
  EXPECT_EQ(h.request(r::Pair{}).to_json(),
            error_json("pairing listener is not running — see the agent log"));
  EXPECT_EQ(h.pairing->pending_count(), 0u);
  // Each pair request opens a new offer and answers with its text.
  h.pairing->set_pairing_port(40000);
  const auto pair = h.request(r::Pair{});
  ASSERT_TRUE(pair.success);
  ASSERT_TRUE(pair.pairing_offer);
  EXPECT_EQ(pair.pairing_offer->rfind("v2|", 0), 0u);
  // The offer is 70 characters long: the 3-character prefix, a part of 44, one separator and a
  // part of 22.
  EXPECT_EQ(pair.pairing_offer->size(), 3u + 44 + 1 + 22) << *pair.pairing_offer;
  EXPECT_EQ(h.pairing->pending_count(), 1u);
  const auto again = h.request(r::Pair{});
  ASSERT_TRUE(again.pairing_offer);
  EXPECT_NE(*again.pairing_offer, *pair.pairing_offer);
  // The first offer stays pending next to the second; a new request does not withdraw it.
  EXPECT_EQ(h.pairing->pending_count(), 2u);
}

TEST_F(ControlRequestsTest, ProvisionRelaySecretStoresBothCopies) {
  h.pair("d-1");
  h.enter_blocking();
  // Makes sure a delivery record exists first, so the zero after provisioning shows that the new
  // secret cleared it.
  ASSERT_EQ(h.engine().device_delivery_count_for_test(), 1u);
  EXPECT_EQ(h.request(r::ProvisionRelaySecret{"c2VjcmV0"}).to_json(),
            ok_json("relay secret stored in data-protection keychain"));
  EXPECT_EQ(h.engine().relay_secret(), "c2VjcmV0");
  EXPECT_EQ(h.engine().device_delivery_count_for_test(), 0u);
  // The characters of the text exactly as sent. Both stores must hold them undecoded, because the
  // loader returns the same text at the next start.
  const std::vector<uint8_t> bytes = {'c', '2', 'V', 'j', 'c', 'm', 'V', '0'};
  EXPECT_EQ(h.keychain_store->get("cloudkit_token"), bytes);
  EXPECT_EQ(h.db->lock()->kv_get("relay_secret").value(), bytes);
  // The next start reads the new secret.
  EXPECT_EQ(load_relay_secret(h.db, relay_secret_keychain(h.keychain_store)), "c2VjcmV0");
}

TEST_F(ControlRequestsTest, AnEmptyRelaySecretIsRefusedAndNothingIsWritten) {
  // Stores a real value first, so the checks below can show that the refused empty one left
  // memory, keychain and database as they were.
  ASSERT_EQ(h.request(r::ProvisionRelaySecret{"c2VjcmV0"}).to_json(),
            ok_json("relay secret stored in data-protection keychain"));
  EXPECT_EQ(h.request(r::ProvisionRelaySecret{""}).to_json(), error_json("relay secret is empty"));
  const std::vector<uint8_t> bytes = {'c', '2', 'V', 'j', 'c', 'm', 'V', '0'};
  EXPECT_EQ(h.engine().relay_secret(), "c2VjcmV0");
  EXPECT_EQ(h.keychain_store->get("cloudkit_token"), bytes);
  EXPECT_EQ(h.db->lock()->kv_get("relay_secret").value(), bytes);
}

TEST_F(ControlRequestsTest, ProvisionRelaySecretFailuresChangeNothingInMemory) {
  // With keychain writes failing, the database copy must not appear either, so the keychain write
  // has to come first and stop the request when it fails.
  h.keychain_store->fail_writes(true);
  const std::string reply = h.request(r::ProvisionRelaySecret{"new"}).to_json();
  EXPECT_EQ(reply.rfind(R"({"ok":false,"error":"keychain write failed: )", 0), 0u) << reply;
  EXPECT_EQ(h.engine().relay_secret(), "");
  // The outer value says the read worked; the optional inside is empty because the key was never
  // written.
  EXPECT_FALSE(h.db->lock()->kv_get("relay_secret").value());

  h.keychain_store->fail_writes(false);
  // Now the keychain accepts the write and the database is the one to fail. The engine must still
  // not take up the new secret, so memory is updated only after both stores have succeeded.
  sql("DROP TABLE kv_store");
  EXPECT_EQ(h.request(r::ProvisionRelaySecret{"new"}).to_json(),
            error_json("db error: no such table: kv_store"));
  EXPECT_EQ(h.engine().relay_secret(), "");
}

}  // namespace
}  // namespace vt
