// The engine's delays: small pieces of scheduled work that post one event
// into the main channel. The cancellable ones are unregistered, with their
// event, as soon as the engine drops their cancel handle (which happens
// whenever the state value that owns it is replaced); a retry whose session
// no longer blocks is dropped when it falls due; a posted event that was
// already queued is recognised as stale by the handlers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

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

// How soon a timer whose event found the channel full tries again.
constexpr std::chrono::milliseconds kFullChannelRetry{10};

// Posts one timer event without ever waiting for room in the channel: the
// timer thread also runs the ticker and every other timer, and a hung
// helper can keep the engine from draining the channel for as long as it
// hangs. While the channel is full the post is tried again a little later,
// for as long as `wanted` says the event is still of use; it ends with the
// channel.
struct TimerPost : std::enable_shared_from_this<TimerPost> {
  std::weak_ptr<Scheduler> scheduler;
  EventSender tx;
  AgentEvent event;
  std::function<bool()> wanted;

  TimerPost(std::weak_ptr<Scheduler> s, EventSender t, AgentEvent e, std::function<bool()> w)
      : scheduler(std::move(s)), tx(std::move(t)), event(std::move(e)), wanted(std::move(w)) {}

  void run() {
    if (!wanted() || tx->try_send_keep(event) || tx->closed()) return;
    auto sched = scheduler.lock();
    if (!sched) return;
    sched->run_after(kFullChannelRetry, [self = shared_from_this()] { self->run(); });
  }
};

}  // namespace

TimerCancel SessionManager::spawn_cancellable_timer(uint64_t delay_s, AgentEvent event) {
  return spawn_cancellable_timer(delay_of(delay_s), std::move(event));
}

TimerCancel SessionManager::spawn_end_timer(const std::string& session_id, SystemTime ends_at) {
  // From now, not from the start: time spent waiting on the helper never
  // moves the scheduled end. Rounded up, so that the end never comes early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(ends_at - now());
  return spawn_cancellable_timer(std::max(left, std::chrono::milliseconds(0)),
                                 event::DurationReached{session_id});
}

TimerCancel SessionManager::spawn_cancellable_timer(std::chrono::milliseconds delay,
                                                    AgentEvent event) {
  auto [cancel, cancelled] = OneShot<std::monostate>::make();
  auto rx = std::make_shared<TimerCancelled>(std::move(cancelled));
  // Cancelled while falling due (or while waiting for room): not posted.
  auto post = std::make_shared<TimerPost>(scheduler_, event_tx_, std::move(event),
                                          [rx] { return !rx->ready(); });
  const TimerId id = scheduler_->run_after(delay, [post] { post->run(); });
  // Dropping the handle unregisters the timer at once, releasing its event,
  // rather than leaving it to wait out its delay (up to a year).
  rx->on_ready([scheduler = std::weak_ptr<Scheduler>(scheduler_), id] {
    if (auto s = scheduler.lock()) s->cancel(id);
  });
  return std::move(cancel);
}

void SessionManager::spawn_signal_retry(const std::string& session_id, std::vector<uint8_t> payload,
                                        uint32_t attempt, uint32_t delay_s) {
  // A retry exists only for the session still blocking: one whose session
  // has ended or paused is dropped here, and never queues behind others.
  auto post = std::make_shared<TimerPost>(
      scheduler_, event_tx_, event::SignalRetry{session_id, std::move(payload), attempt},
      [session_id, watch = blocking_watch_] { return watch->blocks(session_id); });
  scheduler_->run_after(delay_of(delay_s), [post] { post->run(); });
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
