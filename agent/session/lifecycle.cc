// Session start, end, stop, pause, resume and shutdown: each keeps the state,
// the hosts block, the database rows and the phones in step. A failed
// database write is dropped and the transition goes on.
#include <algorithm>
#include <chrono>
#include <set>

#include "agent/hosts/hosts_blocker.h"
#include "agent/session/blocking_watch.h"
#include "agent/session/session_manager.h"
#include "agent/session/uuid.h"
#include "common/log.h"

namespace vt {

namespace {

constexpr std::string_view kTarget = "vellumtided::session";
constexpr std::string_view kHostsTarget = "vellumtided::hosts";

int64_t whole_secs_between(SystemTime from, SystemTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

std::string SessionManager::start_session(std::optional<uint64_t> duration_s,
                                          const std::string& trigger_source) {
  const std::string session_id = new_uuid_v4();
  const SystemTime started_at = now();
  const uint64_t length = std::min(duration_s.value_or(DEFAULT_SESSION_S), MAX_LENGTH_S);
  const SystemTime ends_at = started_at + std::chrono::seconds(length);

  // Reuse the Live Activity of a recent session, else make a new one.
  std::optional<LiveActivity> previous = std::exchange(live_activity_, std::nullopt);
  LiveActivity la;
  if (previous &&
      whole_secs_between(previous->la_last_used_at, started_at) <= LIVE_ACTIVITY_IDLE_REUSE_S &&
      whole_secs_between(previous->la_started_at, started_at) <= LIVE_ACTIVITY_MAX_AGE_S) {
    la = std::move(*previous);
    la.la_last_used_at = started_at;
  } else {
    la = LiveActivity{new_uuid_v4(), started_at, started_at};
  }
  live_activity_ = la;

  log::info(kTarget, "starting session",
            {{"session_id", session_id},
             {"la_session_id", la.la_session_id},
             {"source", trigger_source},
             {"duration_s", length}});

  std::vector<int64_t> grant_expiries;
  {
    auto db = db_->lock();
    (void)db->insert_session(session_id, unix_ms(started_at), trigger_source,
                             static_cast<int64_t>(length) * 1000, false, false);
    (void)db->audit("session_start", session_id, trigger_source);
    // Read before the apply: a grant still active when the apply reads the
    // whitelist is in this list too.
    grant_expiries = db->active_whitelist_expiries().value_or({});
  }

  // A failed apply stays owed: the next Ticks send it again.
  bool mac_blocked = false;
  Status applied = hosts_->apply_blocklist(session_id);
  if (applied.ok()) {
    (void)db_->lock()->set_mac_blocked(session_id, true);
    mac_blocked = true;
  } else {
    log::error(kTarget, "hosts: apply_blocklist failed",
               {{"session_id", session_id}, {"error", applied.error().message()}});
  }

  TimerCancel cancel = spawn_end_timer(session_id, ends_at);
  state_ = session_state::BlockingActive{
      session_id, trigger_source, TriggerSet{trigger_source}, std::move(cancel), started_at,
      ends_at,    mac_blocked};
  publish_blocking_session();
  // Not announced to the phones when it is already over.
  if (end_if_applied_too_late()) return session_id;
  watched_grant_expiries_.clear();
  watch_grant_expiries(session_id, grant_expiries);

  const int64_t ends_at_ms = unix_ms(ends_at);
  const int64_t la_started_at_ms = unix_ms(la.la_started_at);
  auto [bytes, delivered] = push(
      v1::StartBlocking{session_id, ends_at_ms, trigger_source, la.la_session_id, la_started_at_ms},
      "start");
  if (!delivered) spawn_signal_retry(session_id, std::move(bytes), 1, FIRST_SIGNAL_RETRY_S);

  transport_->signal_activity_start(ActivityStart{trigger_source, ends_at_ms, la.la_session_id,
                                                  la_started_at_ms, relay_base_url_,
                                                  relay_secret_});
  return session_id;
}

void SessionManager::end_session(const std::string& session_id, bool completed,
                                 bool keep_live_activity, bool clear_known) {
  log::info(kTarget, "stopping session", {{"session_id", session_id}, {"completed", completed}});
  if (!keep_live_activity) live_activity_.reset();

  struct EndRecord {
    std::string trigger;
    SystemTime started_at;
    SystemTime ends_at;
  };
  std::optional<EndRecord> record;
  auto capture = [&](const std::string& source, const TriggerSet& triggers, SystemTime started,
                     SystemTime ends) {
    record = EndRecord{triggers.empty() ? source : join_triggers(triggers), started, ends};
  };
  if (auto* a = std::get_if<session_state::BlockingActive>(&state_)) {
    capture(a->trigger_source, a->triggers, a->started_at, a->ends_at);
  } else if (auto* p = std::get_if<session_state::Paused>(&state_)) {
    capture(p->trigger_source, p->triggers, p->started_at, p->ends_at);
  }

  state_ = session_state::Unblocking{session_id};
  publish_blocking_session();

  (void)lift_block(session_id);

  {
    auto db = db_->lock();
    (void)db->end_session(session_id, completed);
    if (record) (void)db->set_trigger_source(session_id, record->trigger);
    (void)db->audit("session_end", session_id, std::nullopt);
  }

  state_ = session_state::Idle{};
  log::info(kTarget, "session ended → idle", {{"session_id", session_id}});

  if (clear_known) {
    if (const size_t cleared = clear_known_processes(); cleared > 0) {
      log::info(kTarget, "clearing watcher known set so retrigger fires on next poll",
                {{"cleared", cleared}});
    }
  }

  (void)push(v1::StopBlocking{session_id}, "stop");

  if (!record) return;
  bool had_effect = true;
  {
    auto row = db_->lock()->get_session(session_id);
    if (row.ok() && row->has_value()) {
      had_effect = (*row)->mac_blocked || (*row)->ios_blocked;
    }
  }
  if (!had_effect) {
    log::info(kTarget,
              "skipping SessionRecord push — session had no effective blocking (mac_blocked=0 "
              "ios_blocked=0)",
              {{"session_id", session_id}});
    return;
  }
  const SystemTime ended = now();
  const SystemTime until = std::min(ended, record->ends_at);
  const int64_t duration_ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(until - record->started_at).count());
  (void)push(v1::SessionRecord{session_id, record->trigger, unix_ms(record->started_at),
                               duration_ms, completed},
             "session_record", unix_ms(ended));
}

void SessionManager::stop_session(bool completed) {
  if (std::holds_alternative<session_state::Idle>(state_)) return;
  if (std::holds_alternative<session_state::GracePeriod>(state_)) {
    state_ = session_state::Idle{};
    return;
  }
  std::string session_id;
  if (auto* a = std::get_if<session_state::BlockingActive>(&state_)) session_id = a->session_id;
  if (auto* p = std::get_if<session_state::Paused>(&state_)) session_id = p->session_id;
  if (auto* u = std::get_if<session_state::Unblocking>(&state_)) session_id = u->session_id;
  end_session(session_id, completed, false, completed);
}

Status SessionManager::pause_session(uint64_t duration_secs) {
  auto* active = std::get_if<session_state::BlockingActive>(&state_);
  if (!active) return Error("can only pause from blocking_active");
  const uint64_t length = std::min(duration_secs, MAX_LENGTH_S);

  session_state::BlockingActive taken = std::move(*active);
  state_ = session_state::Idle{};  // while the pause is set up; never seen between events
  publish_blocking_session();
  taken.cancel = TimerCancel{};  // the end timer ends

  (void)lift_block(taken.session_id);
  // The row's mac_blocked stays as it was: it records that the Mac was
  // blocked during the session, which is what the end record and a
  // reconnecting phone's backfill ask. Cleared here, a session that blocked
  // and then ended while paused would never reach the phone's history.
  (void)db_->lock()->audit("session_paused", taken.session_id,
                           "duration_secs=" + std::to_string(duration_secs));
  log::info(kTarget, "session paused",
            {{"session_id", taken.session_id}, {"duration_s", duration_secs}});

  (void)push(v1::StopBlocking{taken.session_id}, "stop_silent");

  const SystemTime paused_until = now() + std::chrono::seconds(length);
  TimerCancel cancel = spawn_cancellable_timer(length, event::PauseExpired{taken.session_id});
  state_ = session_state::Paused{std::move(taken.session_id),
                                 std::move(taken.trigger_source),
                                 std::move(taken.triggers),
                                 std::move(cancel),
                                 taken.started_at,
                                 taken.ends_at,
                                 paused_until};
  return ok_status();
}

void SessionManager::resume_session(const std::string& session_id) {
  auto* paused = std::get_if<session_state::Paused>(&state_);
  if (!paused || paused->session_id != session_id) return;
  paused->cancel = TimerCancel{};  // the pause timer ends

  if (lid_closed()) {
    log::info(kTarget, "pause resumed but lid is closed — ending session instead",
              {{"session_id", session_id}});
    end_session(session_id, true, false, true);
    return;
  }
  if (now() >= paused->ends_at) {
    // The pause ran past the scheduled end, which never moves: the session
    // ends here as its end timer would have ended it, rather than putting the
    // whole block back and telling the phones to start for a 0 s remainder.
    log::info(kTarget, "pause ended after the session's scheduled end — ending session",
              {{"session_id", session_id}});
    end_session(session_id, true, false, true);
    return;
  }

  std::vector<int64_t> grant_expiries = db_->lock()->active_whitelist_expiries().value_or({});

  // From here until the session is published as blocking, an expiry cannot
  // re-apply by itself; the watch remembers it instead.
  blocking_watch_->begin_resume(session_id);
  const bool applied = hosts_->apply_blocklist(session_id).ok();
  (void)db_->lock()->audit("session_resumed", session_id, std::nullopt);
  log::info(kTarget, "session resumed after pause", {{"session_id", session_id}});

  TimerCancel cancel = spawn_end_timer(session_id, paused->ends_at);
  session_state::Paused old = std::move(*paused);
  state_ = session_state::BlockingActive{std::move(old.session_id),
                                         std::move(old.trigger_source),
                                         std::move(old.triggers),
                                         std::move(cancel),
                                         old.started_at,
                                         old.ends_at,
                                         false};
  if (applied) note_block_applied(session_id);
  if (end_if_applied_too_late()) return;
  if (blocking_watch_->finish_resume(session_id)) {
    // A grant ran out after the apply read the whitelist: send the list
    // again now that the session blocks.
    (void)apply_block(session_id);
  }
  watch_grant_expiries(session_id, grant_expiries);

  (void)push(replay_start_blocking(), "start");
}

bool SessionManager::end_if_applied_too_late() {
  auto* active = std::get_if<session_state::BlockingActive>(&state_);
  if (!active || now() < active->ends_at) return false;
  log::info(kTarget, "scheduled end reached while the block was being applied — ending session",
            {{"session_id", active->session_id}});
  on_duration_reached(std::string(active->session_id));
  return true;
}

void SessionManager::carry_out_overdue() {
  if (auto* p = std::get_if<session_state::Paused>(&state_); p && now() >= p->paused_until) {
    resume_session(std::string(p->session_id));
  }
  if (auto* a = std::get_if<session_state::BlockingActive>(&state_); a && now() >= a->ends_at) {
    on_duration_reached(std::string(a->session_id));
  }
}

void SessionManager::shutdown() {
  note_confirmed_block();
  if (auto* a = std::get_if<session_state::BlockingActive>(&state_)) {
    end_session(std::string(a->session_id), true, false, true);
  } else if (auto* p = std::get_if<session_state::Paused>(&state_)) {
    end_session(std::string(p->session_id), true, false, true);
  } else {
    // A block an earlier end could not lift: the agent may not start again
    // (uninstall), so this is the last chance to lift it.
    retry_owed_update();
  }
}

bool SessionManager::lift_block(const std::string& session_id) {
  Status restored = hosts_->restore(session_id);
  if (restored.ok()) return true;
  log::warn(kHostsTarget, "hosts: restore failed — will retry",
            {{"session_id", session_id}, {"error", restored.error().message()}});
  return false;
}

Status SessionManager::apply_block(const std::string& session_id) {
  Status applied = hosts_->apply_blocklist(session_id);
  if (applied.ok()) note_block_applied(session_id);
  return applied;
}

void SessionManager::note_block_applied(const std::string& session_id) {
  auto* active = std::get_if<session_state::BlockingActive>(&state_);
  if (!active || active->session_id != session_id || active->mac_blocked) return;
  active->mac_blocked = true;
  (void)db_->lock()->set_mac_blocked(session_id, true);
}

void SessionManager::note_confirmed_block() {
  auto* active = std::get_if<session_state::BlockingActive>(&state_);
  if (!active || active->mac_blocked) return;
  if (hosts_->confirmed_block_of(active->session_id)) note_block_applied(active->session_id);
}

void SessionManager::retry_owed_update() {
  const std::optional<std::string> blocking = blocking_session_id();
  const std::optional<OwedHostsUpdate> owed = hosts_->owed_update();
  if (!owed) return;
  Status retried = ok_status();
  if (owed->kind == OwedHostsUpdate::Kind::Restore) {
    // Never lift the block of a session that blocks now: its own end does.
    if (blocking) return;
    retried = hosts_->restore(owed->session_id);
  } else {
    // An apply owed for a session that no longer blocks was replaced by
    // that session's restore; only the blocking session's is sent.
    if (blocking != owed->session_id) return;
    retried = apply_block(owed->session_id);
  }
  // Said once at WARN (or ERROR) when it first failed; the retries stay quiet.
  if (!retried.ok()) {
    log::debug(kHostsTarget,
               owed->kind == OwedHostsUpdate::Kind::Restore ? "hosts: restore retry failed"
                                                            : "hosts: apply retry failed",
               {{"session_id", owed->session_id}, {"error", retried.error().message()}});
  }
}

void SessionManager::watch_grant_expiries(const std::string& session_id,
                                          const std::vector<int64_t>& expiries_ms) {
  const int64_t now = now_ms();
  auto watch = blocking_watch_;
  // The re-apply may be what first puts the session's block in the file (its
  // own apply failed). The row says so at once, from the blocking pool: a
  // crash before the next event would otherwise lose it. The row only ever
  // gains the mark here; the state catches up before the next event.
  auto mark_row = [db = db_](const std::string& id) {
    (void)db->lock()->set_mac_blocked(id, true);
  };
  for (int64_t expires_at : expiries_ms) {
    if (!watched_grant_expiries_.insert(expires_at).second) continue;
    int64_t delay = 0;
    if (__builtin_sub_overflow(expires_at, now, &delay)) delay = expires_at > 0 ? INT64_MAX : 0;
    whitelist_expiry_task(
        session_id, std::chrono::milliseconds(std::max<int64_t>(0, delay)), hosts_,
        *expiry_scheduler_, [watch](const std::string& id) { return watch->claim_expiry(id); },
        mark_row);
  }
}

}  // namespace vt
