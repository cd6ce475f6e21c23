// The engine's delays: small pieces of scheduled work that post one event
// into the main channel. The cancellable ones are unregistered, with their
// event, as soon as the engine drops their cancel handle (which happens
// whenever the state value that owns it is replaced); a retry whose session
// no longer blocks is dropped when it falls due; a posted event that was
// already queued is recognised as stale by the handlers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "agent/session/blocking_watch.h"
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
// the channel is open. Never waits on the channel: while a Tick is still
// pending, or the channel is full, this period's Tick is skipped; the next
// one comes a period later.
struct Ticker : std::enable_shared_from_this<Ticker> {
  std::weak_ptr<Scheduler> scheduler;
  EventSender tx;
  std::shared_ptr<std::atomic<bool>> pending;
  std::chrono::milliseconds period{};

  void arm() {
    auto sched = scheduler.lock();
    if (!sched) return;
    sched->run_after(period, [self = shared_from_this()] {
      if (!self->pending->exchange(true) && !self->tx->try_send(event::Tick{})) {
        self->pending->store(false);
      }
      if (self->tx->closed()) return;  // the ticker ends with the channel
      self->arm();
    });
  }
};

}  // namespace

TimerCancel SessionManager::spawn_cancellable_timer(uint64_t delay_s, AgentEvent event) {
  auto [cancel, cancelled] = OneShot<std::monostate>::make();
  auto rx = std::make_shared<TimerCancelled>(std::move(cancelled));
  auto ev = std::make_shared<AgentEvent>(std::move(event));
  const TimerId id = scheduler_->run_after(delay_of(delay_s), [rx, ev, tx = event_tx_] {
    if (rx->ready()) return;  // cancelled while falling due
    tx->send(std::move(*ev));
  });
  // Dropping the handle unregisters the timer at once, releasing its event,
  // rather than leaving it to wait out its delay (up to a year).
  rx->on_ready([scheduler = std::weak_ptr<Scheduler>(scheduler_), id] {
    if (auto s = scheduler.lock()) s->cancel(id);
  });
  return std::move(cancel);
}

void SessionManager::spawn_signal_retry(const std::string& session_id, std::vector<uint8_t> payload,
                                        uint32_t attempt, uint32_t delay_s) {
  auto ev =
      std::make_shared<AgentEvent>(event::SignalRetry{session_id, std::move(payload), attempt});
  scheduler_->run_after(delay_of(delay_s), [ev, tx = event_tx_, watch = blocking_watch_] {
    // A retry exists only for the session still blocking: one whose session
    // has ended or paused is dropped here, and never queues behind others.
    const auto& retry = std::get<event::SignalRetry>(*ev);
    if (!watch->blocks(retry.session_id)) return;
    tx->send(std::move(*ev));
  });
}

void SessionManager::spawn_ticker() {
  auto ticker = std::make_shared<Ticker>();
  ticker->scheduler = scheduler_;
  ticker->tx = event_tx_;
  ticker->pending = tick_pending_;
  ticker->period = std::clamp(tick_interval_, std::chrono::milliseconds(1),
                              std::chrono::milliseconds(delay_of(TICK_INTERVAL_S)));
  ticker->arm();
}

}  // namespace vt
