/*
 * Polls the event channel and the two signal counts without blocking, and sleeps only after a full
 * pass finds nothing. A raise adds to a count and then wakes both the condition variable and the
 * channel, since the loop may be asleep on either. The event handler runs inline on the loop's
 * thread, so a signal raised meanwhile stays counted until a later turn takes it.
 */
#include "agent/main/main_loop.h"

namespace vt {

void PendingSignals::raise(StopSignal s) {
  {
    // The count goes up before either wake-up, so a woken loop finds it.
    std::lock_guard<std::mutex> g(mu_);
    ++(s == StopSignal::kTerm ? term_ : interrupt_);
  }
  cv_.notify_all();
  channel_->wake();
}

bool PendingSignals::take(StopSignal s) {
  std::lock_guard<std::mutex> g(mu_);
  unsigned& n = s == StopSignal::kTerm ? term_ : interrupt_;
  if (n == 0) return false;
  --n;
  return true;
}

void PendingSignals::wait() {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate makes a raise that came before this call return at once.
  cv_.wait(g, [&] { return term_ > 0 || interrupt_ > 0; });
}

Selected main_loop_select(EventChannel& rx, PendingSignals& signals, std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 2);
  for (;;) {
    const int start = pick(rng);
    bool channel_closed = false;
    for (int i = 0; i < 3; ++i) {
      // With start 2 the order is interrupt, event, terminate: 2 % 3 = 2, 3 % 3 = 0, 4 % 3 = 1.
      switch ((start + i) % 3) {
        case 0:
          if (auto ev = rx.try_recv()) return {Selected::Branch::kEvent, std::move(ev)};
          // Closed and drained: out of play for this turn.
          channel_closed = rx.closed_and_empty();
          break;
        case 1:
          if (signals.take(StopSignal::kTerm)) return {Selected::Branch::kTerm, std::nullopt};
          break;
        case 2:
          if (signals.take(StopSignal::kInt)) return {Selected::Branch::kInt, std::nullopt};
          break;
      }
    }
    // Nothing ready: sleep until an event, a signal (which also wakes the
    // channel) or, with the channel closed, a signal alone.
    if (channel_closed) {
      signals.wait();
    } else {
      rx.wait();
    }
  }
}

StopSignal run_main_loop(EventChannel& rx, PendingSignals& signals,
                         const std::function<void(AgentEvent)>& handle_event, std::mt19937& rng) {
  for (;;) {
    Selected s = main_loop_select(rx, signals, rng);
    switch (s.branch) {
      case Selected::Branch::kEvent:
        handle_event(std::move(*s.event));
        break;
      case Selected::Branch::kTerm:
        return StopSignal::kTerm;
      case Selected::Branch::kInt:
        return StopSignal::kInt;
    }
  }
}

}  // namespace vt
