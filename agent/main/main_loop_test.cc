/*
 * Runs the loop and its single-turn select against a real event channel, with signals raised from
 * the handler or from a second thread. The cases cover event order, the moment a signal ends the
 * loop, fairness between the three branches, waking from sleep and a closed channel. The fixed
 * random seed repeats the same sequence of starting branches in each run.
 */
#include "agent/main/main_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vt {
namespace {

AgentEvent detected(int i) {
  return event::ProcessDetected{"p" + std::to_string(i)};
}

std::string name_of(const AgentEvent& ev) {
  return std::get<event::ProcessDetected>(ev).process;
}

struct LoopFixture {
  // Declared before signals, whose initialiser copies it.
  EventSender channel = std::make_shared<EventChannel>(kEventChannelCapacity);
  PendingSignals signals{channel};
  std::mt19937 rng{12345};
};

TEST(MainLoopTest, QueuedEventsRunInOrderOneAtATime) {
  LoopFixture f;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.channel->try_send(detected(i)));
  std::vector<std::string> seen;
  const StopSignal stop = run_main_loop(
      *f.channel, f.signals,
      [&](AgentEvent ev) {
        seen.push_back(name_of(ev));
        // Raised while the tenth event is handled, when the queue is already empty, so the signal
        // cannot overtake an event and the order check stays exact.
        if (seen.size() == 10) f.signals.raise(StopSignal::kTerm);
      },
      f.rng);
  EXPECT_EQ(stop, StopSignal::kTerm);
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], "p" + std::to_string(i));
}

TEST(MainLoopTest, SignalDuringAnEventEndsTheLoopAfterIt) {
  for (StopSignal sig : {StopSignal::kTerm, StopSignal::kInt}) {
    LoopFixture f;
    ASSERT_TRUE(f.channel->try_send(detected(0)));
    int handled = 0;
    const StopSignal stop = run_main_loop(
        *f.channel, f.signals,
        [&](AgentEvent) {
          ++handled;
          // The raise happens on the loop's own thread, inside the handler; the loop can take it
          // only after the handler returns.
          f.signals.raise(sig);
        },
        f.rng);
    EXPECT_EQ(stop, sig);
    EXPECT_EQ(handled, 1);
  }
}

TEST(MainLoopTest, NoBranchIsFavoured) {
  LoopFixture f;
  std::map<Selected::Branch, int> wins;
  for (int turn = 0; turn < 600; ++turn) {
    // All three ready every turn.
    ASSERT_TRUE(f.channel->try_send(detected(turn)));
    f.signals.raise(StopSignal::kTerm);
    f.signals.raise(StopSignal::kInt);
    Selected s = main_loop_select(*f.channel, f.signals, f.rng);
    ++wins[s.branch];
    // Drain what did not win.
    while (f.channel->try_recv()) {
    }
    // A count left over would carry into later turns and grow, so each turn starts from one
    // arrival of either kind.
    while (f.signals.take(StopSignal::kTerm)) {
    }
    while (f.signals.take(StopSignal::kInt)) {
    }
  }
  for (auto b : {Selected::Branch::kEvent, Selected::Branch::kTerm, Selected::Branch::kInt}) {
    // Over 600 turns a fair pick has a standard deviation of about 11.5, so 120 lies some seven
    // deviations below the expected 200.
    EXPECT_GT(wins[b], 120) << static_cast<int>(b);  // a third would be 200
  }
}

TEST(MainLoopTest, ASignalWakesAnIdleLoop) {
  LoopFixture f;
  std::thread sender([&] {
    // The pause gives the select time to fall asleep; if the raise came first, the result would be
    // the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.signals.raise(StopSignal::kInt);
  });
  Selected s = main_loop_select(*f.channel, f.signals, f.rng);
  sender.join();
  EXPECT_EQ(s.branch, Selected::Branch::kInt);
}

TEST(MainLoopTest, AnEventFromAnotherThreadWakesAnIdleLoop) {
  LoopFixture f;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.channel->send(detected(7));
  });
  Selected s = main_loop_select(*f.channel, f.signals, f.rng);
  sender.join();
  ASSERT_EQ(s.branch, Selected::Branch::kEvent);
  EXPECT_EQ(name_of(*s.event), "p7");
}

TEST(MainLoopTest, ClosedChannelLeavesOnlyTheSignals) {
  LoopFixture f;
  ASSERT_TRUE(f.channel->try_send(detected(1)));
  // Closed with one event still queued and no signal pending, so the loop must drain the event and
  // then wait on the signals alone.
  f.channel->close();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.signals.raise(StopSignal::kTerm);
  });
  int handled = 0;
  const StopSignal stop = run_main_loop(
      *f.channel, f.signals, [&](AgentEvent) { ++handled; }, f.rng);
  sender.join();
  EXPECT_EQ(stop, StopSignal::kTerm);
  EXPECT_EQ(handled, 1);  // the queued event still came first
}

}  // namespace
}  // namespace vt
