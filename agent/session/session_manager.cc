/*
 * Runs the engine's fixed cycle for one event: take over a block confirmed on another thread,
 * carry out deadlines already past, dispatch on the event's type, then publish which session
 * blocks. The handlers change state_ without a lock, so events must come one at a time, while
 * expiry tasks on other threads read only the published id. Start-up restoring is split in two:
 * the debt is recorded first, and the helper is called when the posted event is handled.
 */
#include "agent/session/session_manager.h"

#include <type_traits>
#include <utility>

#include "agent/hosts/hosts_blocker.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/session/blocking_watch.h"
#include "agent/session/uuid.h"

namespace vt {

// The fallback for expiry_scheduler_ reads the member scheduler_, because env.scheduler has been
// moved from by then. This relies on scheduler_ being declared before expiry_scheduler_ in the
// class.
SessionManager::SessionManager(SharedDb db, std::shared_ptr<HostsBlocker> hosts,
                               EventSender event_tx, std::shared_ptr<PairingManager> pairing,
                               KnownProcessSet known_processes, SessionEnv env)
    : state_(session_state::Idle{}),
      db_(std::move(db)),
      hosts_(std::move(hosts)),
      event_tx_(std::move(event_tx)),
      pairing_(std::move(pairing)),
      known_processes_(std::move(known_processes)),
      relay_base_url_(std::move(env.relay_base_url)),
      clock_(std::move(env.clock)),
      scheduler_(std::move(env.scheduler)),
      expiry_scheduler_(env.expiry_scheduler ? std::move(env.expiry_scheduler) : scheduler_),
      power_(std::move(env.power)),
      transport_(std::move(env.transport)),
      keychain_(std::move(env.keychain)),
      blocking_watch_(std::make_shared<BlockingSessionWatch>()),
      tick_interval_(env.tick_interval) {
  relay_secret_ = load_relay_secret(db_, keychain_);
  spawn_ticker();
}

SessionManager::~SessionManager() = default;

void SessionManager::handle_event(AgentEvent event) {
  // Comes first so that a deadline carried out next already finds the session marked as blocked.
  note_confirmed_block();
  // What fell due while the engine was held comes before this event.
  carry_out_overdue();
  std::visit(
      [this](auto&& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::ProcessDetected>) {
          // The number is stored before the handler runs, so a forget made while handling this
          // report covers it too.
          note_process_report(ev.report);
          on_process_detected(ev.process);
        } else if constexpr (std::is_same_v<E, event::ProcessExited>) {
          note_process_report(ev.report);
          on_process_exited(ev.process);
        } else if constexpr (std::is_same_v<E, event::GraceExpired>) {
          on_grace_expired(ev.process);
        } else if constexpr (std::is_same_v<E, event::DurationReached>) {
          on_duration_reached(ev.session_id);
        } else if constexpr (std::is_same_v<E, event::PauseExpired>) {
          resume_session(ev.session_id);
        } else if constexpr (std::is_same_v<E, event::Ipc>) {
          handle_cli_request(std::move(ev.request), std::move(ev.reply));
        } else if constexpr (std::is_same_v<E, event::PhoneCommand>) {
          on_phone_command(std::move(ev.command));
        } else if constexpr (std::is_same_v<E, event::PhoneConnected>) {
          on_phone_connected(ev.device_id);
        } else if constexpr (std::is_same_v<E, event::Wake>) {
          on_wake();
        } else if constexpr (std::is_same_v<E, event::Sleep>) {
          on_sleep();
        } else if constexpr (std::is_same_v<E, event::Tick>) {
          // Cleared before the work, so the ticker can queue the next Tick while this one is still
          // being handled.
          tick_pending_->store(false);
          on_tick();
        } else if constexpr (std::is_same_v<E, event::SignalRetry>) {
          on_signal_retry(std::move(ev));
        } else if constexpr (std::is_same_v<E, event::RestoreHosts>) {
          // First event after start-up: a failure is said at WARN.
          std::optional<OwedHostsUpdate> owed = hosts_->owed_update();
          // A restore is sent only if it is still owed and no session blocks, since lifting would
          // otherwise remove a running session's block. The result can be dropped because
          // lift_block keeps a failed restore owed for Tick.
          if (owed && owed->kind == OwedHostsUpdate::Kind::Restore && !blocking_session_id())
            (void)lift_block(owed->session_id);
        }
      },
      std::move(event));
  publish_blocking_session();
}

void SessionManager::restore_at_startup(std::vector<std::string> found_in_hosts_file,
                                        std::optional<MisplacedMarkers> misplaced) {
  // A failed query counts like an empty table: both give no id, and a fresh one is used below.
  const std::optional<std::string> newest = db_->lock()->newest_session_id().value_or(std::nullopt);
  // The helper lifts its whole block whatever the id.
  hosts_->owe_restore(newest.value_or(new_uuid_v4()), std::move(found_in_hosts_file),
                      std::move(misplaced));
  (void)event_tx_->try_send(event::RestoreHosts{});
}

// An unset lid_flag reads as an open lid.
bool SessionManager::lid_closed() const {
  return power_.lid_flag && power_.lid_flag();
}

SystemTime SessionManager::now() const {
  return clock_->system_now();
}

int64_t SessionManager::now_ms() const {
  return unix_ms(now());
}

void SessionManager::note_process_report(uint64_t report) {
  // Reports come numbered in order; one without a number changes nothing.
  if (report > last_process_report_) last_process_report_ = report;
}

// With report 7 handled and report 8 still queued, 7 is passed, so the forget leaves out what
// report 8 tells.
size_t SessionManager::clear_known_processes() {
  return known_processes_->lock()->forget_all(last_process_report_);
}

// A paused session gives none, as its block is lifted.
std::optional<std::string> SessionManager::blocking_session_id() const {
  if (auto* active = std::get_if<session_state::BlockingActive>(&state_)) {
    return active->session_id;
  }
  return std::nullopt;
}

void SessionManager::publish_blocking_session() {
  blocking_watch_->set(blocking_session_id());
}

}  // namespace vt
