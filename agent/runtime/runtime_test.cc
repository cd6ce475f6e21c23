#include "agent/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/runtime/asio_runtime.h"
#include "common/log.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
// Safety net for waits that normally finish at once.
constexpr auto kSafety = 30s;

TEST(RuntimeTest, WorkersRunTasksOffTheCallingThread) {
  Runtime rt;
  EXPECT_GE(rt.worker_count(), 2u);
  std::promise<std::thread::id> ran;
  rt.spawn([&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(kSafety), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(RuntimeTest, AFailingTaskEndsOnlyItself) {
  log::set_output_for_test([](const std::string&) {});
  Runtime rt(1);
  rt.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  rt.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kSafety), std::future_status::ready);
  log::set_output_for_test({});
}

TEST(RuntimeTest, SchedulerFiresAfterTheDelayInOrder) {
  Runtime rt(2);
  auto sched = rt.scheduler();
  std::promise<void> done;
  std::atomic<int> order{0};
  int first = -1, second = -1;
  const auto start = std::chrono::steady_clock::now();
  sched->run_after(40ms, [&] {
    second = order++;
    done.set_value();
  });
  sched->run_after(1ms, [&] { first = order++; });
  ASSERT_EQ(done.get_future().wait_for(kSafety), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(RuntimeTest, AScheduledCallbackThatWaitsLeavesTheIoThreadFree) {
  Runtime rt(1);
  std::promise<void> release, waiting;
  auto released = release.get_future().share();
  rt.scheduler()->run_after(1ms, [&, released] {
    waiting.set_value();
    released.wait();
  });
  ASSERT_EQ(waiting.get_future().wait_for(kSafety), std::future_status::ready);
  // The callback still waits; the one I/O thread serves other work.
  std::promise<void> served;
  asio::post(io_context(rt), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(kSafety), std::future_status::ready);
  release.set_value();
}

TEST(RuntimeTest, PendingTimersAreDroppedAtShutdown) {
  std::atomic<bool> fired{false};
  {
    Runtime rt(2);
    rt.scheduler()->run_after(1h, [&] { fired = true; });
  }
  EXPECT_FALSE(fired);
}

TEST(RuntimeTest, BlockingWorkRunsSideBySide) {
  Runtime rt(2);
  // Each task waits for the other: this only finishes when the pool runs
  // them at the same time, on threads that are not the workers.
  std::promise<void> a_started, b_started;
  auto a_future = a_started.get_future().share();
  auto b_future = b_started.get_future().share();
  std::promise<bool> a_done, b_done;
  rt.spawn_blocking([&, b_future] {
    a_started.set_value();
    a_done.set_value(b_future.wait_for(kSafety) == std::future_status::ready);
  });
  rt.spawn_blocking([&, a_future] {
    b_started.set_value();
    b_done.set_value(a_future.wait_for(kSafety) == std::future_status::ready);
  });
  EXPECT_TRUE(a_done.get_future().get());
  EXPECT_TRUE(b_done.get_future().get());
}

// Two tasks handed over together while one pool thread idles: the second
// must not wait behind the first, which here never ends until it has run.
TEST(RuntimeTest, WorkHandedOverTogetherIsNotStuckBehindALongTask) {
  Runtime rt(2);
  std::promise<void> warmed;
  rt.spawn_blocking([&] { warmed.set_value(); });
  warmed.get_future().wait();
  std::this_thread::sleep_for(50ms);  // let that thread go idle again
  std::promise<void> second_ran;
  auto second = second_ran.get_future().share();
  std::promise<bool> first_saw_it;
  rt.spawn_blocking([&, second] {
    first_saw_it.set_value(second.wait_for(kSafety) == std::future_status::ready);
  });
  rt.spawn_blocking([&] { second_ran.set_value(); });
  EXPECT_TRUE(first_saw_it.get_future().get());
}

TEST(RuntimeTest, AsioSeesTheSameContext) {
  Runtime rt(2);
  std::promise<void> ran;
  asio::post(io_context(rt), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kSafety), std::future_status::ready);
}

}  // namespace
}  // namespace vt
