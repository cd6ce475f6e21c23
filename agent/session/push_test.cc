// Pushes to the phones and the retry chain of an undelivered session start,
// on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/pairing/pairing_manager.h"
#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::seconds;
using testing::EngineHarness;

// Lists when each start for one phone was stamped, relative to t0 and in recorded order. A start
// stamped 5,000 ms after t0 gives 5000, so the retry schedule can be compared as a plain list.
std::vector<int64_t> start_offsets_ms(const EngineHarness& h, int64_t t0,
                                      const std::string& device) {
  std::vector<int64_t> out;
  for (const auto& p : h.phones->of_type("start")) {
    if (p.device_id == device) out.push_back(p.command().sent_at_unix_ms - t0);
  }
  return out;
}

// Counts rows whose detail matches exactly, and also fails the test if such a row carries a
// session id.
size_t undelivered_audits(EngineHarness& h, const std::string& detail) {
  size_t n = 0;
  for (const AuditRow& r : h.audit_rows()) {
    if (r.operation == "signal_undelivered" && r.detail == detail) {
      EXPECT_FALSE(r.session_id);
      ++n;
    }
  }
  return n;
}

// The two minutes outlast the whole 50-second retry chain, so a retry wrongly scheduled for zero
// phones would have shown up.
TEST(PushTest, NoPairedPhoneCountsAsDeliveredWithoutLogOrAudit) {
  EngineHarness h;
  h.start_engine();
  h.enter_blocking("claude");
  h.run_for(seconds(120));
  EXPECT_TRUE(h.phones->pushes.empty());
  EXPECT_FALSE(h.logged("signal_ios"));
  EXPECT_EQ(undelivered_audits(h, "device=phone-a command=start"), 0u);
  // The count above covers only a start to phone-a; this loop rules out an undelivered row for any
  // device or command.
  for (const auto& op : h.audit_ops()) EXPECT_NE(op, "signal_undelivered");
}

TEST(PushTest, DeliveryRecordsCarryTheIdentityAndAreKeptPerPhone) {
  EngineHarness h;
  // The secret must be in the keychain before the engine starts, because the engine reads it at
  // construction. These three bytes come back as "sec" in each transport below.
  h.keychain_store->put("cloudkit_token", {'s', 'e', 'c'});
  h.pair("phone-a");
  h.pair("phone-b");
  h.start_engine();
  h.handle(event::Tick{});
  // The second tick pushes through the records the first one created. Two ticks to two phones make
  // the four pushes, and the loop checks that the reused records still hold the same identity.
  h.handle(event::Tick{});
  ASSERT_EQ(h.phones->pushes.size(), 4u);
  EXPECT_EQ(h.phones->pushes[0].device_id, "phone-a");  // pinned-list order
  EXPECT_EQ(h.phones->pushes[1].device_id, "phone-b");
  for (const auto& p : h.phones->pushes) {
    EXPECT_EQ(p.transport.device_id, p.device_id);
    EXPECT_EQ(p.transport.mac_uuid, h.pairing->mac_uuid());
    EXPECT_EQ(p.transport.relay_base_url, RELAY_BASE_URL);
    EXPECT_EQ(p.transport.relay_secret, "sec");
    EXPECT_EQ(p.command_type, "ping");
    EXPECT_FALSE(p.dual);
  }
  EXPECT_TRUE(
      h.logged("INFO vellumtided::session: signal_ios: delivered device_id=phone-b "
               "command_type=ping dual=false"));
}

// Covers each accepted word, a change of case, and several other command types.
TEST(PushTest, OnlyStopPauseAndStopSilentTakeBothPaths) {
  EXPECT_TRUE(is_dual_command_type("stop"));
  EXPECT_TRUE(is_dual_command_type("pause"));
  EXPECT_TRUE(is_dual_command_type("stop_silent"));
  EXPECT_FALSE(is_dual_command_type("Stop"));
  EXPECT_FALSE(is_dual_command_type("start"));
  EXPECT_FALSE(is_dual_command_type("ping"));
  EXPECT_FALSE(is_dual_command_type("session_record"));
}

// A ping has no retry chain in view here; what matters is that the miss leaves one warning and one
// audit row naming the phone and the command.
TEST(PushTest, UndeliveredPingIsLoggedAndAuditedWithoutSession) {
  EngineHarness h;
  h.pair("phone-a");
  h.phones->set_reachable("phone-a", false);
  h.start_engine();
  h.handle(event::Tick{});
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: signal_ios: undelivered device_id=phone-a "
               "command_type=ping error=APNs relay error: relay answered 503"));
  EXPECT_EQ(undelivered_audits(h, "device=phone-a command=ping"), 1u);
}

// Once the lid flag is cleared, the same tick does send, which shows that the flag caused the
// silence and not a missing phone or engine.
TEST(PushTest, TickWithTheLidClosedSendsNothing) {
  EngineHarness h;
  h.pair("phone-a");
  h.start_engine();
  h.lid_flag = true;
  h.handle(event::Tick{});
  EXPECT_TRUE(h.phones->pushes.empty());
  h.lid_flag = false;
  // Virtual time stands still while the tick is handled, so the envelope's stamp and the ping
  // body's stamp can both be compared with this value exactly.
  const int64_t now = h.clock->now_unix_ms();
  h.handle(event::Tick{});
  ASSERT_EQ(h.phones->pushes.size(), 1u);
  v1::Command ping = h.phones->pushes[0].command();
  EXPECT_EQ(ping.sent_at_unix_ms, now);
  EXPECT_EQ(std::get<v1::Ping>(*ping.body).sent_at_unix_ms, now);
}

// Pairs phone-a before the engine starts. The phone is reachable until a test says otherwise, so
// each test chooses the moment at which delivery begins to fail.
class RetryChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.pair("phone-a");
    h.start_engine();
  }
  EngineHarness h;
};

// The run of 120 seconds passes all three retry times, so a single offset of 0 means that no retry
// was scheduled.
TEST_F(RetryChainTest, DeliveredAtTheFirstTryIsNotRetried) {
  const int64_t t0 = h.clock->now_unix_ms();
  h.enter_blocking("claude");
  h.run_for(seconds(120));
  EXPECT_EQ(start_offsets_ms(h, t0, "phone-a"), (std::vector<int64_t>{0}));
  EXPECT_FALSE(h.logged("retrying start"));
}

// The waits between sends are 5, 15 and 30 seconds, which add up to offsets of 5, 20 and 50
// seconds. Running on to 300 seconds shows that nothing follows the last one.
TEST_F(RetryChainTest, NeverDeliveredGoesOutFourTimesAt0_5_20_50Seconds) {
  h.phones->set_reachable("phone-a", false);
  const int64_t t0 = h.clock->now_unix_ms();
  h.enter_blocking("claude");
  h.run_for(seconds(300));
  EXPECT_EQ(start_offsets_ms(h, t0, "phone-a"), (std::vector<int64_t>{0, 5'000, 20'000, 50'000}));
  // Each of the four sends misses and leaves its own audit row. The first send is not a retry, so
  // the log numbers only attempts 1 to 3.
  EXPECT_EQ(undelivered_audits(h, "device=phone-a command=start"), 4u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(h.logged("INFO vellumtided::session: signal_ios: retrying start (attempt " +
                         std::to_string(attempt) + ") session_id=" + h.session_id() +
                         " attempt=" + std::to_string(attempt)));
  }
  EXPECT_FALSE(h.logged("attempt 4"));
  // Every copy keeps the first command_id and body; only sent_at moves.
  auto starts = h.phones->of_type("start");
  for (const auto& p : starts) {
    EXPECT_EQ(p.command().command_id, starts[0].command().command_id);
    EXPECT_EQ(p.command().body, starts[0].command().body);
  }
}

// Attempt 3 would fall due at 50 seconds, well inside the 210 seconds run in total, so the list
// ending at 20,000 shows that a delivered retry schedules no successor.
TEST_F(RetryChainTest, DeliveredAtARetryEndsTheChain) {
  h.phones->set_reachable("phone-a", false);
  const int64_t t0 = h.clock->now_unix_ms();
  h.enter_blocking("claude");
  h.run_for(seconds(10));  // attempt 1 at 5 s, undelivered
  h.phones->set_reachable("phone-a", true);
  h.run_for(seconds(200));  // attempt 2 at 20 s, delivered
  EXPECT_EQ(start_offsets_ms(h, t0, "phone-a"), (std::vector<int64_t>{0, 5'000, 20'000}));
  EXPECT_FALSE(h.logged("(attempt 3)"));
}

// The pause comes at 3 seconds, before the first retry is due at 5. It lasts 600 seconds, so the
// session does not resume within the 100 seconds that follow.
TEST_F(RetryChainTest, EndedOrPausedSessionDropsThePendingRetry) {
  h.phones->set_reachable("phone-a", false);
  const int64_t t0 = h.clock->now_unix_ms();
  h.enter_blocking("claude");
  h.run_for(seconds(3));
  h.phone(v1::PauseBlocking{600});
  h.run_for(seconds(100));
  EXPECT_EQ(start_offsets_ms(h, t0, "phone-a"), (std::vector<int64_t>{0}));
  EXPECT_FALSE(h.logged("retrying start"));

  // A fresh session, ended before its first retry.
  h.phone(v1::StopBlocking{});
  // Dropping the records of the first half makes the count of one below belong to the fresh
  // session alone. The phone is still unreachable, so this session's start does leave a retry
  // pending.
  h.clear_records();
  h.enter_blocking("claude");
  h.run_for(seconds(2));
  h.phone(v1::StopBlocking{});
  h.run_for(seconds(100));
  EXPECT_EQ(h.phones->of_type("start").size(), 1u);
  EXPECT_FALSE(h.logged("retrying start"));
}

// A retry whose session no longer blocks is dropped when it falls due,
// before it reaches the event channel; one for the session still blocking
// is queued.
TEST(RetryDropTest, StaleRetryIsNeverQueued) {
  // Each entry changes the session after its undelivered start and before the first retry falls
  // due; the empty one is the control that must still produce an event.
  const std::vector<std::pair<std::string, std::function<void(EngineHarness&)>>> afters = {
      {"still blocking", [](EngineHarness&) {}},
      {"paused", [](EngineHarness& h) { h.phone(v1::PauseBlocking{600}); }},
      {"stopped", [](EngineHarness& h) { h.phone(v1::StopBlocking{}); }},
      {"replaced",
       [](EngineHarness& h) {
         h.phone(v1::StopBlocking{});
         // With the phone reachable again, the second session's start is delivered and schedules
         // no retry of its own. Otherwise that legitimate retry would be counted as the stale one.
         h.phones->set_reachable("phone-a", true);
         h.enter_blocking("codex");
       }},
  };
  for (const auto& [name, after] : afters) {
    SCOPED_TRACE(name);
    EngineHarness h;
    h.pair("phone-a");
    h.start_engine();
    h.phones->set_reachable("phone-a", false);
    h.enter_blocking("claude");
    after(h);
    // Only the scheduler moves, so whatever it queues stays in the channel for take_events to
    // inspect instead of being handled by the engine.
    h.scheduler->advance(seconds(5));  // the first retry falls due, unhandled
    size_t retries = 0;
    for (const AgentEvent& ev : h.take_events()) {
      // Other kinds of event may be queued too; the check adds 1 for a retry and 0 for anything
      // else.
      retries += std::holds_alternative<event::SignalRetry>(ev);
    }
    EXPECT_EQ(retries, name == "still blocking" ? 1u : 0u);
  }
}

// One miss makes signal_ios return false for the whole push, and a retry again goes to every
// paired phone. phone-a therefore receives the start twice, at 0 and 5 seconds, although its first
// copy arrived. phone-b is paired after the engine started and is still reached, since the peer
// list is read at each push.
TEST_F(RetryChainTest, OneReachablePhoneOfTwoStillRetriesToBoth) {
  h.pair("phone-b");
  h.phones->set_reachable("phone-b", false);
  const int64_t t0 = h.clock->now_unix_ms();
  h.enter_blocking("claude");
  EXPECT_TRUE(h.logged("signal_ios: delivered device_id=phone-a command_type=start dual=false"));
  EXPECT_TRUE(h.logged("signal_ios: undelivered device_id=phone-b command_type=start"));
  EXPECT_EQ(undelivered_audits(h, "device=phone-b command=start"), 1u);
  EXPECT_EQ(undelivered_audits(h, "device=phone-a command=start"), 0u);
  h.run_for(seconds(5));
  EXPECT_EQ(start_offsets_ms(h, t0, "phone-a"), (std::vector<int64_t>{0, 5'000}));
  EXPECT_EQ(start_offsets_ms(h, t0, "phone-b"), (std::vector<int64_t>{0, 5'000}));
}

TEST_F(RetryChainTest, UndecodablePayloadIsSentUnchanged) {
  h.enter_blocking("claude");
  // Removes the session's own start from the records, so index 0 below is the junk retry.
  h.phones->clear();
  const std::vector<uint8_t> junk = {0xFF, 0xFF, 0xFF};
  h.handle(event::SignalRetry{h.session_id(), junk, 3});
  // The expected text stops at "error=" because the wording of the decode error is not part of
  // what is tested.
  EXPECT_TRUE(
      h.logged("WARN vellumtided::session: retry re-stamp decode failed — sending original "
               "payload error="));
  ASSERT_EQ(h.phones->pushes.size(), 1u);
  EXPECT_EQ(h.phones->pushes[0].bytes, junk);
  // Attempt 3 is the last: delivered or not, nothing follows.
  h.phones->set_reachable("phone-a", false);
  // This time the attempt misses, which for attempts 1 and 2 would schedule another. An empty
  // channel and no third pending timer show that attempt 3 ends the chain.
  h.handle(event::SignalRetry{h.session_id(), junk, 3});
  EXPECT_TRUE(h.take_events().empty());
  EXPECT_EQ(h.scheduler->pending(), 2u);  // the end timer and the ticker only
}

// The real start is delivered and leaves no retry behind, so the hand-made attempt 1 is the only
// source of the event found below.
TEST_F(RetryChainTest, UndeliveredAttemptOneSchedulesAttemptTwoAfter15Seconds) {
  h.enter_blocking("claude");
  h.phones->set_reachable("phone-a", false);
  const std::string id = h.session_id();
  auto payload = h.phones->of_type("start")[0].bytes;
  h.handle(event::SignalRetry{id, payload, 1});
  // Nothing at 14 seconds and one event a second later pin the delay to 15 seconds, not merely to
  // something shorter than the run.
  h.scheduler->advance(seconds(14));
  EXPECT_TRUE(h.take_events().empty());
  h.scheduler->advance(seconds(1));
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& retry = std::get<event::SignalRetry>(events[0]);
  EXPECT_EQ(retry.session_id, id);
  EXPECT_EQ(retry.attempt, 2u);
  v1::Command restamped = v1::Command::decode(retry.payload).value();
  // The queued payload carries the stamp attempt 1 was sent with, now 15 seconds old. If attempt 1
  // went out at 100,000 ms, the event appears at 115,000 still stamped 100,000; a new stamp is
  // given only when the retry is handled.
  EXPECT_EQ(restamped.sent_at_unix_ms, h.clock->now_unix_ms() - 15'000);
}

}  // namespace
}  // namespace vt
