/*
 * Checks three hand-off primitives through the results a caller sees: a one-value link, a queue
 * with a fixed capacity and a lock that remembers an exception. The one-value cases cover
 * delivery, silence and the loss of either end. The queue cases fill one or two slots, then watch
 * refusal, order and closing. Threaded cases synchronise through the primitive itself or a join,
 * so their outcome does not hang on scheduling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/bounded_channel.h"
#include "common/oneshot.h"
#include "common/poison_mutex.h"

namespace vt {
namespace {

TEST(OneShotTest, ValueDroppedSenderAndTimeout) {
  {
    auto [tx, rx] = OneShot<int>::make();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(rx.wait_for(std::chrono::seconds(5)), OneShot<int>::Wait::kValue);
    EXPECT_EQ(rx.take(), 7);
    t.join();
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.wait_for(std::chrono::seconds(5)), OneShot<int>::Wait::kClosed);
    EXPECT_TRUE(rx.closed());
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    // The sender is still in scope and silent, so the wait ends by time and not as closed.
    EXPECT_EQ(rx.wait_for(std::chrono::milliseconds(1)), OneShot<int>::Wait::kTimeout);
  }
}

TEST(OneShotTest, SendToDroppedReceiverFailsAndCallbackRunsOnce) {
  auto [tx, rx] = OneShot<int>::make();
  int calls = 0;
  rx.on_ready([&] { ++calls; });
  EXPECT_TRUE(tx.send(1));
  // The counter is read without a wait, so the callback must have run before send() returned.
  EXPECT_EQ(calls, 1);

  auto [tx2, rx2] = OneShot<int>::make();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.receiver_closed());
  EXPECT_FALSE(tx2.send(2));

  // Assigning over a receiver drops the one it held.
  auto [tx3, rx3] = OneShot<int>::make();
  rx3 = OneShot<int>::Receiver();
  EXPECT_TRUE(tx3.receiver_closed());
  EXPECT_FALSE(tx3.send(3));
}

TEST(BoundedChannelTest, TrySendRespectsCapacityAndOrder) {
  BoundedChannel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  // The refused 3 must leave nothing behind: taking 1 frees a slot, 3 is queued again, and exactly
  // 2 and 3 follow.
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_TRUE(ch.try_send(3));
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), 3);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(BoundedChannelTest, ClosedIsSeenWhileValuesRemain) {
  BoundedChannel<int> ch(2);
  ASSERT_TRUE(ch.try_send(1));
  EXPECT_FALSE(ch.closed());
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.closed_and_empty());
  EXPECT_FALSE(ch.try_send(2));
}

TEST(BoundedChannelTest, BlockedSenderProceedsWhenRoomAppears) {
  BoundedChannel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  std::thread producer([&] { EXPECT_TRUE(ch.send(2)); });
  // The 1 is already queued, so it does not matter whether the producer has reached send() yet.
  // Taking it frees the only slot, and the join guarantees that 2 is queued before the next read.
  ch.wait();
  EXPECT_EQ(ch.try_recv(), 1);
  producer.join();
  EXPECT_EQ(ch.try_recv(), 2);
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_TRUE(ch.closed_and_empty());
}

// send_until gives up at its deadline, and succeeds once there is room in
// time; try_send_keep leaves a value it could not queue with the caller.
TEST(BoundedChannelTest, BoundedWaitsAndKeptValues) {
  BoundedChannel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.try_send(std::make_unique<int>(1)));
  EXPECT_FALSE(ch.send_until(std::make_unique<int>(2),
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  auto kept = std::make_unique<int>(3);
  EXPECT_FALSE(ch.try_send_keep(kept));
  ASSERT_NE(kept, nullptr);
  std::thread consumer([&] {
    ch.wait();
    EXPECT_EQ(**ch.try_recv(), 1);
  });
  // The 30 seconds are just an upper bound; the consumer's try_recv() makes room long before.
  EXPECT_TRUE(
      ch.send_until(std::move(kept), std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  consumer.join();
  EXPECT_EQ(**ch.try_recv(), 3);
  auto again = std::make_unique<int>(4);
  EXPECT_TRUE(ch.try_send_keep(again));
  EXPECT_EQ(again, nullptr);
  ch.close();
  EXPECT_FALSE(ch.send_until(std::make_unique<int>(5),
                             std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(PoisonMutexTest, ExceptionWhileHeldPoisons) {
  PoisonMutex<int> m(5);
  { *m.lock() += 1; }
  // The guard above was a temporary, released at the end of its statement, so locking again on
  // this thread does not block.
  EXPECT_EQ(*m.lock(), 6);
  try {
    auto g = m.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(m.lock(), PoisonedLock);
  auto g = m.lock_even_if_poisoned();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 6);
}

}  // namespace
}  // namespace vt
