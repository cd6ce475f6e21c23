// The agent's main loop: waits on the event channel, SIGTERM and SIGINT,
// starting each turn's checks at a random one of the three so that none is
// favoured, and hands each event to the engine to completion before the next
// wait. Signals are therefore noticed only between events.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>

#include "agent/event/agent_event.h"

namespace vt {

// What the loop drives: the session engine's handle_event and shutdown.
struct EventHandler {
  std::function<void(AgentEvent)> handle_event;
  std::function<void()> shutdown;
};

enum class StopSignal { kTerm, kInt };

// Signals received and not yet taken by the loop, one count per arrival.
// Raised from the signal thread; each raise also wakes a loop that is waiting
// on the channel.
class PendingSignals {
 public:
  explicit PendingSignals(EventSender channel) : channel_(std::move(channel)) {}

  void raise(StopSignal s);
  // Takes one arrival of `s` if there is one.
  bool take(StopSignal s);
  // Waits until some signal is pending (used when the channel is closed).
  void wait();

 private:
  EventSender channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned term_ = 0;
  unsigned interrupt_ = 0;
};

// The outcome of one turn's wait.
struct Selected {
  enum class Branch { kEvent, kTerm, kInt } branch;
  std::optional<AgentEvent> event;  // with kEvent
};

// One turn's wait: returns the first ready branch, checking from a random
// start; suspends only when none is ready.
Selected main_loop_select(EventChannel& rx, PendingSignals& signals, std::mt19937& rng);

// Turns until a signal wins; returns it. Each event is handed to
// `handle_event` and finished before the next turn.
StopSignal run_main_loop(EventChannel& rx, PendingSignals& signals,
                         const std::function<void(AgentEvent)>& handle_event, std::mt19937& rng);

}  // namespace vt
