#include "agent/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/asio_runtime.h"
#include "common/bounded_channel.h"
#include "common/log.h"
#include "common/testing/log_capture.h"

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

// Whatever a task throws, at whichever edge it runs, ends that task alone:
// it is logged and the next task on the same edge still runs.
TEST(RuntimeTest, AnyThrowEndsOnlyItsOwnTask) {
  using Submit = std::function<void(Runtime&, std::function<void()>)>;
  struct Edge {
    std::string name;
    Submit submit;
    std::string logged;
  };
  const std::vector<Edge> edges = {
      {"I/O thread", [](Runtime& rt, std::function<void()> fn) { rt.spawn(std::move(fn)); },
       "ERROR vellumtided: task failed error="},
      {"blocking pool",
       [](Runtime& rt, std::function<void()> fn) { rt.spawn_blocking(std::move(fn)); },
       "ERROR vellumtided: blocking task failed error="},
      {"timer thread",
       [](Runtime& rt, std::function<void()> fn) { rt.scheduler()->run_after(0ms, std::move(fn)); },
       "ERROR vellumtided: timer task failed error="},
  };
  struct Throw {
    std::string name;
    std::function<void()> fn;
    std::string error;
  };
  const std::vector<Throw> throws = {
      {"a standard exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"another throw", [] { throw 42; }, "non-standard exception"},
  };
  for (const Edge& edge : edges) {
    for (const Throw& thrown : throws) {
      SCOPED_TRACE(edge.name + ", " + thrown.name);
      testing::LogCapture logs;
      Runtime rt(1);
      edge.submit(rt, thrown.fn);
      std::promise<void> after;
      edge.submit(rt, [&] { after.set_value(); });
      ASSERT_EQ(after.get_future().wait_for(kSafety), std::future_status::ready);
      // The pool may run the second task before the first one fails.
      const std::string expected = edge.logged + thrown.error;
      const auto deadline = std::chrono::steady_clock::now() + kSafety;
      while (logs.lines() != std::vector<std::string>{expected} &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(logs.lines(), std::vector<std::string>{expected});
    }
  }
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

// A timer already due, held back only because the timer thread is busy,
// is released at shutdown without running, and nothing waits for the busy
// piece of work.
TEST(RuntimeTest, PendingTimersAreDroppedAtShutdown) {
  std::promise<void> release, busy;
  auto released = release.get_future().share();
  std::atomic<bool> fired{false};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  {
    Runtime rt(2);
    rt.scheduler()->run_after(0ms, [&, released] {
      busy.set_value();
      released.wait();
    });
    ASSERT_EQ(busy.get_future().wait_for(kSafety), std::future_status::ready);
    rt.scheduler()->run_after(0ms, [&fired, token = std::move(token)] { fired = true; });
    EXPECT_EQ(rt.scheduler()->pending(), 1u);
  }
  EXPECT_TRUE(held.expired());
  release.set_value();
  EXPECT_FALSE(fired);
}

TEST(RuntimeTest, ACancelledTimerIsReleasedAtOnce) {
  Runtime rt(1);
  auto sched = rt.scheduler();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  const TimerId id = sched->run_after(std::chrono::hours(24 * 365), [token = std::move(token)] {});
  EXPECT_NE(id, 0u);
  EXPECT_EQ(sched->pending(), 1u);
  sched->cancel(id);
  EXPECT_EQ(sched->pending(), 0u);
  EXPECT_TRUE(held.expired());
  sched->cancel(id);  // again, and an id never given out: nothing happens
  sched->cancel(id + 1000);
  EXPECT_EQ(sched->pending(), 0u);
}

// The timer thread waits for the earliest entry's due time; a cancel or a
// shutdown during that wait frees the entry, and the thread must not read
// it on waking (the sanitizer build catches such a read).
TEST(RuntimeTest, TimerCancelledOrDroppedWhileAwaitedIsNeverReadAgain) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt(1);
    auto sched = rt.scheduler();
    const TimerId awaited = sched->run_after(std::chrono::hours(1), [] {});
    std::promise<void> passed;
    sched->run_after(0ms, [&passed] { passed.set_value(); });
    // Once the due work has run, the thread goes back to waiting for the hour.
    ASSERT_EQ(passed.get_future().wait_for(kSafety), std::future_status::ready);
    if (round % 2 == 0) sched->cancel(awaited);
    // Odd rounds: the runtime's stop drops the awaited timer.
  }
}

// More timers fall due than the blocking pool has threads, and each waits
// for room in a full channel: blocking work still runs, and once the
// channel is drained every timer's value arrives, in due order.
TEST(RuntimeTest, TimersWaitingOnAFullChannelLeaveBlockingWorkFree) {
  constexpr int kTimers = 100;  // more than the pool's 64 threads
  Runtime rt(1);
  auto sched = rt.scheduler();
  // Shared with the timers, and closed whatever happens, so that none is
  // left waiting on it.
  auto channel = std::make_shared<BoundedChannel<int>>(1);
  struct CloseOnExit {
    BoundedChannel<int>& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{*channel};
  ASSERT_TRUE(channel->send(-1));  // full
  const auto last_due = std::chrono::steady_clock::now() + 10ms;
  for (int i = 0; i < kTimers; ++i) {
    sched->run_after(std::chrono::milliseconds(i / 10), [channel, i] { channel->send(i); });
  }
  // Blocking work keeps coming, as the engine's helper calls do, until every
  // timer has fallen due and been taken up (one waits, the rest stay
  // registered behind it; timers handed elsewhere leave none registered),
  // and once more after that.
  bool all_taken = false;
  while (!all_taken) {
    all_taken = std::chrono::steady_clock::now() > last_due &&
                (sched->pending() == kTimers - 1 || sched->pending() == 0);
    std::promise<void> pool_work;
    rt.spawn_blocking([&] { pool_work.set_value(); });
    ASSERT_EQ(pool_work.get_future().wait_for(kSafety), std::future_status::ready);
  }

  std::vector<int> received;
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  while (received.size() < kTimers + 1 && std::chrono::steady_clock::now() < deadline) {
    channel->wait_for(10ms);
    while (auto v = channel->try_recv()) received.push_back(*v);
  }
  std::vector<int> expected{-1};
  for (int i = 0; i < kTimers; ++i) expected.push_back(i);
  EXPECT_EQ(received, expected);
}

// Work on the hand-off timers is never held up by an event timer waiting
// for room in a full channel (a grant's end must not wait for the engine).
TEST(RuntimeTest, HandoffTimersRunWhileAnEventTimerWaitsOnAFullChannel) {
  Runtime rt(1);
  auto channel = std::make_shared<BoundedChannel<int>>(1);
  struct CloseOnExit {
    BoundedChannel<int>& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{*channel};
  ASSERT_TRUE(channel->send(0));  // full
  std::promise<void> sending;
  rt.scheduler()->run_after(0ms, [channel, &sending] {
    sending.set_value();
    channel->send(1);  // waits until the channel is closed
  });
  ASSERT_EQ(sending.get_future().wait_for(kSafety), std::future_status::ready);
  std::promise<void> handed_off;
  rt.handoff_scheduler()->run_after(1ms, [&] { handed_off.set_value(); });
  EXPECT_EQ(handed_off.get_future().wait_for(kSafety), std::future_status::ready);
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
  // Wait for that thread to go idle again.
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  while (rt.idle_blocking_threads() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(rt.idle_blocking_threads(), 1u);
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

// stop() asks long waits to end and returns once the work running on every
// kind of thread has returned and let go of what it held.
TEST(RuntimeTest, StopEndsLongWaitsAndWaitsForTheWorkToLetGo) {
  using Submit = std::function<void(Runtime&, std::function<void()>)>;
  const struct {
    const char* name;
    Submit submit;
  } cases[] = {
      {"blocking pool",
       [](Runtime& rt, std::function<void()> fn) { rt.spawn_blocking(std::move(fn)); }},
      {"timer thread",
       [](Runtime& rt, std::function<void()> fn) {
         rt.scheduler()->run_after(0ms, std::move(fn));
       }},
      {"hand-off timer thread",
       [](Runtime& rt, std::function<void()> fn) {
         rt.handoff_scheduler()->run_after(0ms, std::move(fn));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    std::promise<void> started;
    std::atomic<bool> slept_through{true};
    c.submit(rt, [&, held = std::move(held), stop = rt.stop_token()] {
      started.set_value();
      slept_through = sleep_unless_stopped(stop, std::chrono::milliseconds::max());
    });
    ASSERT_EQ(started.get_future().wait_for(kSafety), std::future_status::ready);
    EXPECT_TRUE(rt.stop(kSafety));
    EXPECT_FALSE(slept_through);
    EXPECT_TRUE(watched.expired());
  }
}

// Work that ignores the stop holds stop() only for the grace.
TEST(RuntimeTest, StopGivesUpOnWorkThatOutlivesTheGrace) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // Shared with the work, which outlives this test.
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  {
    Runtime rt(1);
    rt.spawn_blocking([started, released] {
      started->set_value();
      released.wait();
    });
    ASSERT_EQ(started_future.wait_for(kSafety), std::future_status::ready);
    EXPECT_FALSE(rt.stop(10ms));
  }
  release->set_value();
}

TEST(RuntimeTest, SleepUnlessStoppedSaysWhetherItSleptThrough) {
  std::stop_source source;
  EXPECT_TRUE(sleep_unless_stopped(source.get_token(), 1ms));
  source.request_stop();
  EXPECT_FALSE(sleep_unless_stopped(source.get_token(), std::chrono::milliseconds::max()));
  EXPECT_FALSE(sleep_unless_stopped(source.get_token(), 24h));
}

}  // namespace
}  // namespace vt
