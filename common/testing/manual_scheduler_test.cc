/*
 * Drives the manual scheduler and its fake clock on one thread, so no test sleeps for real. Tasks
 * append to a list or bump a counter, and advance() runs them before it returns, which lets the
 * results be read straight after. The cases cover due-time order, cancelling, tasks that schedule
 * tasks, zero delays and wall-clock jumps.
 */
#include "common/testing/manual_scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vt::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualSchedulerTest, RunsDueWorkInOrderWithTheClockAtEachDueTime) {
  auto clock = std::make_shared<FakeClock>();
  ManualScheduler sched(clock);
  // The fake monotonic clock does not start at zero, so times are measured from here.
  const SteadyTime t0 = clock->steady_now();
  std::vector<std::pair<std::string, milliseconds>> ran;
  auto note = [&](std::string name) {
    return [&ran, &clock, t0, name] {
      ran.emplace_back(name, std::chrono::duration_cast<milliseconds>(clock->steady_now() - t0));
    };
  };
  sched.run_after(seconds(5), note("b"));
  sched.run_after(seconds(1), note("a"));
  sched.run_after(seconds(5), note("c"));  // same due time: scheduling order
  sched.run_after(seconds(9), note("late"));

  sched.advance(seconds(5));
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::make_pair(std::string("a"), milliseconds(1000)));
  EXPECT_EQ(ran[1], std::make_pair(std::string("b"), milliseconds(5000)));
  EXPECT_EQ(ran[2], std::make_pair(std::string("c"), milliseconds(5000)));
  EXPECT_EQ(clock->steady_now() - t0, seconds(5));
  EXPECT_EQ(sched.pending(), 1u);
  // The clock stands at 5 s and "late" is due at 9 s, which leaves 4000 ms.
  EXPECT_EQ(sched.next_due_in(), milliseconds(4000));
}

TEST(ManualSchedulerTest, CancelReleasesTheWorkAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  ManualScheduler sched(clock);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  int ran = 0;
  // The closure takes over the only strong reference, so the weak pointer expires exactly when the
  // scheduler lets go of the work.
  const TimerId cancelled =
      sched.run_after(seconds(5), [&ran, token = std::move(token)] { ++ran; });
  sched.run_after(seconds(5), [&ran] { ran += 10; });
  sched.cancel(cancelled);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(sched.pending(), 1u);
  sched.cancel(cancelled);  // again: nothing
  sched.advance(seconds(5));
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(sched.pending(), 0u);
}

TEST(ManualSchedulerTest, WorkScheduledByWorkRunsWhenDueInsideTheWindow) {
  auto clock = std::make_shared<FakeClock>();
  ManualScheduler sched(clock);
  int ticks = 0;
  // The task captures itself by reference to schedule its next run, so it must outlive the
  // advance() calls.
  std::function<void()> tick = [&] {
    ++ticks;
    sched.run_after(seconds(60), tick);
  };
  sched.run_after(seconds(60), tick);
  sched.advance(seconds(59));
  EXPECT_EQ(ticks, 0);
  sched.advance(seconds(1));
  EXPECT_EQ(ticks, 1);
  // The clock goes from 60 s to 240 s. Each run reschedules from its own due time, giving runs at
  // 120, 180 and 240 s; the next, at 300 s, stays pending.
  sched.advance(seconds(180));
  EXPECT_EQ(ticks, 4);
}

TEST(ManualSchedulerTest, ZeroAndNegativeDelaysRunWithoutMovingTime) {
  auto clock = std::make_shared<FakeClock>();
  ManualScheduler sched(clock);
  const SystemTime wall = clock->system_now();
  int ran = 0;
  sched.run_after(milliseconds(0), [&] { ++ran; });
  // A negative delay is clamped to zero, so this is due at once, like the one before.
  sched.run_after(milliseconds(-5), [&] { ++ran; });
  sched.run_due();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(clock->system_now(), wall);
}

TEST(FakeClockTest, WallClockJumpLeavesMonotonicTimeAlone) {
  FakeClock clock;
  const SteadyTime steady = clock.steady_now();
  clock.set_unix_ms(1'800'000'000'123);
  EXPECT_EQ(clock.now_unix_ms(), 1'800'000'000'123);
  EXPECT_EQ(clock.steady_now(), steady);
  clock.advance(milliseconds(7));
  EXPECT_EQ(clock.now_unix_ms(), 1'800'000'000'130);
  EXPECT_EQ(clock.steady_now() - steady, milliseconds(7));
}

}  // namespace
}  // namespace vt::testing
