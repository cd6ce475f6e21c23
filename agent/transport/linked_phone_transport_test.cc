/*
 * Tests the local and relay paths together, using a real registry and frame queues with a fake
 * relay in place of the network. Most cases connect phones as links without a writer, so pushed
 * frames stay queued where a test can count or pop them. Results are checked through the returned
 * SendResult, captured log lines, the relay's post count and the number of connections closed. The
 * last two tests exercise FrameQueue alone.
 */
#include "agent/transport/linked_phone_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/transport/connection_registry.h"
#include "common/log.h"
#include "common/testing/log_capture.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// A relay path that answers from a switch and counts its posts.
class FakeRelay final : public RelayPath {
 public:
  std::atomic<bool> works{true};
  std::atomic<int> posts{0};
  std::vector<std::string> skipped_linked;

  SendResult relay_signal_post(const Transport&, const PushPayload&) override {
    ++posts;
    if (works) return SendResult::delivered();
    return SendResult::failed(TransportError::relay_error("relay secret missing"));
  }
  void signal_activity_start(
      const ActivityStart&, const std::function<bool(const std::string&)>& has_live_link) override {
    // Probes two fixed ids through the callback and records those reported as linked, which shows
    // that the callback reaches the registry.
    for (const char* id : {"phone-a", "phone-b"}) {
      if (has_live_link(id)) skipped_linked.push_back(id);
    }
  }
};

class TransportTest : public ::testing::Test {
 protected:
  // The captured lines so far, emptied.
  std::vector<std::string> take_lines() { return log_.take(); }

  // Connects `device_id` with a fresh link; returns it.
  std::shared_ptr<LiveLink> connect(const std::string& device_id) {
    // The hook runs through close_connection(), not when a link is destroyed, so the counter shows
    // connections ended on purpose and not links merely released.
    auto link = std::make_shared<LiveLink>([this] { ++closed_connections_; });
    registry_->insert(device_id, link);
    return link;
  }

  // The short room wait lets the full-queue test time out in a fraction of a second. Members are
  // initialised in declaration order, so this and relay_ must stay above transport_, which copies
  // both pointers.
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>(200ms);
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  LinkedPhoneTransport transport_{registry_, relay_};
  Transport phone_{"phone-a", "mac-uuid", "https://relay.invalid", "secret", false};
  PushPayload start_{{1, 2, 3}, "start"};
  std::atomic<int> closed_connections_{0};
  testing::LogCapture log_{{std::string("dev"), std::nullopt, std::string("1")}};
};

// Matches when at least one captured line contains the text, so timestamps or other parts of a
// line need not be spelled out.
MATCHER_P(HasLine, text, "") {
  for (const auto& l : arg) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(TransportTest, SendLogsEachChangeOfPathOnce) {
  // Not connected: the relay takes it and the switch is logged once.
  ASSERT_TRUE(transport_.send(phone_, start_).ok());
  EXPECT_TRUE(phone_.via_relay);
  auto lines = take_lines();
  EXPECT_THAT(lines,
              HasLine("transport: Bonjour unavailable — falling back to APNs device_id=phone-a"));
  EXPECT_THAT(lines, HasLine("transport: now delivering via APNs device_id=phone-a"));

  // via_relay is already true, so this second push logs the fallback again but not the change of
  // path.
  ASSERT_TRUE(transport_.send(phone_, PushPayload{{9}, "ping"}).ok());
  lines = take_lines();
  EXPECT_THAT(lines, HasLine("falling back to APNs"));
  EXPECT_THAT(lines, ::testing::Not(HasLine("now delivering via APNs")));

  // Connected again: local only, logged once, no relay request.
  auto link = connect("phone-a");
  const int posts_before = relay_->posts;
  ASSERT_TRUE(transport_.send(phone_, PushPayload{{7, 7}, "session_record"}).ok());
  ASSERT_TRUE(transport_.send(phone_, PushPayload{{8}, "ping"}).ok());
  EXPECT_EQ(relay_->posts, posts_before);
  EXPECT_FALSE(phone_.via_relay);
  lines = take_lines();
  // Two pushes went out locally, but only the first found via_relay set and cleared it, hence
  // exactly one line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Bonjour reachable again") != std::string::npos;
                          }),
            1);
  // The queue is first in, first out, so this is the session_record frame and the ping is still
  // behind it.
  auto first = link->queue().try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes, (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(first->command_type, "session_record");
}

TEST_F(TransportTest, SendReportsTheRelayErrorWhenBothFail) {
  relay_->works = false;
  SendResult r = transport_.send(phone_, start_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, TransportError::Kind::kRelayError);
  // A failed relay post is not a change of path, so the flag keeps its initial false.
  EXPECT_FALSE(phone_.via_relay);
}

TEST_F(TransportTest, DualSendJudgesBothPaths) {
  struct Case {
    bool connected;
    bool relay_works;
    bool delivered;
    std::string line;
  };
  // The four combinations of link and relay. Only the last fails, and its line carries the relay's
  // error rather than the local one.
  const Case cases[] = {
      {true, true, true,
       "DEBUG vellumtided::transport: transport: dual-channel send — both delivered"},
      {true, false, true,
       "bonjour ok, apns failed device_id=phone-a apns_err=Some(RelayError(\"relay secret "
       "missing\"))"},
      {false, true, true,
       "apns ok, bonjour failed device_id=phone-a "
       "bonjour_err=Some(BonjourUnavailable(\"phone-a\"))"},
      {false, false, false,
       " WARN vellumtided::transport: transport: dual-channel send — both paths failed "
       "device_id=phone-a error=APNs relay error: relay secret missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::shared_ptr<LiveLink> link;
    if (c.connected) link = connect("phone-a");
    relay_->works = c.relay_works;
    const int posts_before = relay_->posts;
    // Set to true beforehand so that a dual send clearing the flag after a local success, as
    // send() does, would be noticed.
    phone_.via_relay = true;
    SendResult r = transport_.dual_channel_send(phone_, PushPayload{{5}, "stop"});
    EXPECT_EQ(r.ok(), c.delivered);
    EXPECT_EQ(relay_->posts, posts_before + 1);  // the relay is always asked
    EXPECT_TRUE(phone_.via_relay);               // dual sends leave the path state alone
    EXPECT_THAT(take_lines(), HasLine(c.line));
    if (!c.delivered) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.error->to_string().rfind("APNs relay error: ", 0), 0u);
    }
    if (link) {
      EXPECT_EQ(link->queue().size(), 1u);
    }
    // Clears the link so that the next case starts unconnected; otherwise the third case would
    // still find the link made by the second.
    transport_.drop_connection("phone-a");
  }
}

TEST_F(TransportTest, ActivityStartAsksTheRegistryForLiveLinks) {
  auto link = connect("phone-b");
  transport_.signal_activity_start(ActivityStart{});
  EXPECT_EQ(relay_->skipped_linked, std::vector<std::string>{"phone-b"});
}

TEST_F(TransportTest, NewerConnectionKeepsItsEntryWhenTheOlderEnds) {
  auto older = connect("phone-a");
  // Inserting a second link for the same device closes the first link's queue but does not end its
  // connection.
  auto newer = connect("phone-a");
  // The older writer drains and stops; its teardown leaves the newer entry.
  EXPECT_TRUE(older->queue().closed());
  // The entry now points to the newer link, so the pointer comparison fails and nothing is
  // removed.
  EXPECT_FALSE(registry_->remove_if_current("phone-a", older.get()));
  ASSERT_TRUE(registry_->local_signal_send("phone-a", start_).ok());
  EXPECT_EQ(newer->queue().size(), 1u);
  EXPECT_EQ(older->queue().size(), 0u);
  EXPECT_TRUE(registry_->remove_if_current("phone-a", newer.get()));
  EXPECT_FALSE(registry_->has_live_link("phone-a"));
}

TEST_F(TransportTest, DropEndsTheConnectionAndLaterPushesFail) {
  auto link = connect("phone-a");
  transport_.drop_connection("phone-a");
  EXPECT_EQ(closed_connections_, 1);
  EXPECT_TRUE(link->queue().stopped());
  SendResult r = registry_->local_signal_send("phone-a", start_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error, TransportError::bonjour_unavailable("phone-a"));
}

TEST_F(TransportTest, DropAlsoEndsOlderConnectionsThatAreStillOpen) {
  // A replaced connection's reader still hands commands to the engine until
  // it ends, so dropping the device must end it as well; one that has
  // already ended is not touched again, and other phones keep theirs.
  auto ended = connect("phone-a");
  auto older = connect("phone-a");
  auto newer = connect("phone-a");
  auto other = connect("phone-b");
  // Releases the last strong reference, because the registry keeps only a weak one to a replaced
  // link. This stands for a connection task that has finished.
  ended.reset();
  EXPECT_TRUE(registry_->drop("phone-a"));
  // Older and newer are closed, one call each; the ended link has expired and adds nothing.
  EXPECT_EQ(closed_connections_, 2);
  EXPECT_TRUE(older->queue().stopped());
  EXPECT_TRUE(newer->queue().stopped());
  EXPECT_FALSE(other->queue().closed());
  // Nothing is left to end, even once the newest connection has gone.
  EXPECT_FALSE(registry_->drop("phone-a"));
  EXPECT_EQ(closed_connections_, 2);
}

TEST_F(TransportTest, DropEndsAReplacedConnectionAfterTheNewerOneHasGone) {
  auto older = connect("phone-a");
  auto newer = connect("phone-a");
  // Takes away the current entry, so the older link is now known only as a replaced connection.
  // drop() must still find it and return true.
  ASSERT_TRUE(registry_->remove_if_current("phone-a", newer.get()));
  newer.reset();
  EXPECT_TRUE(registry_->drop("phone-a"));
  EXPECT_EQ(closed_connections_, 1);
  EXPECT_TRUE(older->queue().stopped());
}

TEST_F(TransportTest, PhoneThatStopsReadingIsCutOffAfterTheRoomWait) {
  auto stuck = connect("phone-a");
  auto healthy = connect("phone-b");
  // Nothing pops these frames, so 32 pushes fill the queue exactly. The next one waits the full
  // 200 ms and then fails, which also closes the connection and removes its entry.
  for (size_t i = 0; i < kFrameQueueCapacity; ++i) {
    ASSERT_TRUE(registry_->local_signal_send("phone-a", start_).ok());
  }
  SendResult r = registry_->local_signal_send("phone-a", start_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, TransportError::Kind::kBonjourUnavailable);
  EXPECT_EQ(closed_connections_, 1);
  EXPECT_FALSE(registry_->has_live_link("phone-a"));
  EXPECT_THAT(take_lines(),
              HasLine("transport: frame queue full — closing connection device_id=phone-a"));
  // Other phones are not affected.
  EXPECT_TRUE(registry_->local_signal_send("phone-b", start_).ok());
}

TEST_F(TransportTest, ConnectionClosingWhileAPushWaitsForRoomFailsThatPush) {
  // With a wait this long, a prompt return can come only from the stop waking the push, not from a
  // timeout.
  ConnectionRegistry patient(60s);
  auto link = std::make_shared<LiveLink>();
  patient.insert("phone-a", link);
  for (size_t i = 0; i < kFrameQueueCapacity; ++i) {
    ASSERT_TRUE(patient.local_signal_send("phone-a", start_).ok());
  }
  std::thread closer([&] {
    // Closes once the push below waits (or right away if it has not begun:
    // the push then sees a closed queue, with the same outcome).
    std::this_thread::sleep_for(20ms);
    link->queue().stop();
  });
  SendResult r = patient.local_signal_send("phone-a", start_);
  // Joined before the assertions, since a failing ASSERT returns at once and destroying a joinable
  // thread ends the process.
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error, TransportError::bonjour_unavailable("phone-a"));
}

TEST(FrameQueueTest, WriterDrainsAClosedQueueButNotAStoppedOne) {
  int wakeups = 0;
  FrameQueue q(4);
  q.set_wakeup([&] { ++wakeups; });
  ASSERT_EQ(q.push(Frame{{1}, "start"}, 0ms), FrameQueue::PushResult::kQueued);
  ASSERT_EQ(q.push(Frame{{2}, "ping"}, 0ms), FrameQueue::PushResult::kQueued);
  q.close();
  // A refused push does not call the hook, so the count stays at three here: two pushes and the
  // close.
  EXPECT_EQ(q.push(Frame{{3}, "ping"}, 0ms), FrameQueue::PushResult::kClosed);
  // Takes the first frame and leaves the second, so the stop below has a queued frame to discard.
  EXPECT_EQ(q.try_pop()->bytes, std::vector<uint8_t>{1});
  q.stop();
  EXPECT_FALSE(q.try_pop().has_value());
  EXPECT_EQ(wakeups, 4);  // two pushes, close, stop
}

TEST(FrameQueueTest, FullQueueTimesOut) {
  FrameQueue q(1);
  ASSERT_EQ(q.push(Frame{{1}, "start"}, 0ms), FrameQueue::PushResult::kQueued);
  // The timed-out frame is not kept. Once the pop frees the single slot, a push with a zero wait
  // succeeds, because the condition is tested before any waiting.
  EXPECT_EQ(q.push(Frame{{2}, "start"}, 10ms), FrameQueue::PushResult::kTimedOut);
  ASSERT_TRUE(q.try_pop().has_value());
  EXPECT_EQ(q.push(Frame{{2}, "start"}, 0ms), FrameQueue::PushResult::kQueued);
}

}  // namespace
}  // namespace vt
