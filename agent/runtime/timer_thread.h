// The runtime's timers. One thread of their own waits for the earliest due
// time and runs the work that falls due there, one piece at a time, in order
// of due time (ties in the order scheduled). Work that waited would hold up
// every timer due after it, so the engine's timers never wait for room in
// the event channel: they try again a little later instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/clock.h"

namespace vt {

class TimerThread final : public Scheduler {
 public:
  // Starts the thread.
  TimerThread();
  // Stops (see stop()).
  ~TimerThread() override;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Negative delays count as 0; delays beyond 100 years as 100 years.
  TimerId run_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  size_t pending() const override;

  // Releases every pending piece of work without running it, refuses new
  // work, and lets the thread end once the work running now (if any)
  // returns. Never waits for that work: it may be waiting for room in a
  // channel nobody drains any more.
  void stop();

  // After stop(): true once the thread has ended, so the work it ran and
  // what that held are gone; false when `deadline` came first.
  bool wait_ended_until(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vt
