// The engine's delays: small pieces of scheduled work that post one event
// into the main channel. The cancellable ones end silently once the engine
// has dropped their cancel handle (which happens whenever the state value
// that owns it is replaced); a posted event that was already queued is
// recognised as stale by the handlers.
#include <algorithm>
#include <chrono>
#include <memory>

#include "agent/session/session_manager.h"

namespace vt {

namespace {

// Whole seconds as a scheduler delay; lengths reaching here are bounded by
// their callers, this only keeps the multiplication inside 64 bits.
std::chrono::milliseconds delay_of(uint64_t secs) {
  constexpr uint64_t kMaxSecs = 100ULL * 365 * 24 * 60 * 60;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

// Repeats every `period` (TICK_INTERVAL_S unless a test shortens it) while
// the channel is open.
struct Ticker : std::enable_shared_from_this<Ticker> {
  std::weak_ptr<Scheduler> scheduler;
  EventSender tx;
  std::chrono::milliseconds period{};

  void arm() {
    auto sched = scheduler.lock();
    if (!sched) return;
    sched->run_after(period, [self = shared_from_this()] {
      if (!self->tx->send(event::Tick{})) return;  // channel closed: the ticker ends
      self->arm();
    });
  }
};

}  // namespace

TimerCancel SessionManager::spawn_cancellable_timer(uint64_t delay_s, AgentEvent event) {
  auto [cancel, cancelled] = OneShot<std::monostate>::make();
  auto rx = std::make_shared<TimerCancelled>(std::move(cancelled));
  auto ev = std::make_shared<AgentEvent>(std::move(event));
  scheduler_->run_after(delay_of(delay_s), [rx, ev, tx = event_tx_] {
    if (rx->ready()) return;  // the owning state was replaced
    tx->send(std::move(*ev));
  });
  return std::move(cancel);
}

void SessionManager::spawn_signal_retry(const std::string& session_id, std::vector<uint8_t> payload,
                                        uint32_t attempt, uint32_t delay_s) {
  auto ev =
      std::make_shared<AgentEvent>(event::SignalRetry{session_id, std::move(payload), attempt});
  scheduler_->run_after(delay_of(delay_s), [ev, tx = event_tx_] { tx->send(std::move(*ev)); });
}

void SessionManager::spawn_ticker() {
  auto ticker = std::make_shared<Ticker>();
  ticker->scheduler = scheduler_;
  ticker->tx = event_tx_;
  ticker->period = std::clamp(tick_interval_, std::chrono::milliseconds(1),
                              std::chrono::milliseconds(delay_of(TICK_INTERVAL_S)));
  ticker->arm();
}

}  // namespace vt
