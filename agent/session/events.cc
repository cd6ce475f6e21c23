// Event handling for everything but phone commands and control requests:
// trigger processes, timers, reconnects, sleep and wake, ticks and retries.
// Timer events whose process or session no longer matches the state are
// stale and dropped.
#include <chrono>

#include "agent/session/session_manager.h"
#include "common/log.h"

namespace vt {

namespace {

constexpr std::string_view kTarget = "vellumtided::session";

}  // namespace

// Only an idle manager turns a detection into a grace period. While blocking, the name just joins
// the session's triggers. While paused, it matches none of the branches and is dropped at the Idle
// check.
void SessionManager::on_process_detected(const std::string& process) {
  if (auto* active = std::get_if<session_state::BlockingActive>(&state_)) {
    active->triggers.insert(process);
    return;
  }
  if (auto* grace = std::get_if<session_state::GracePeriod>(&state_)) {
    // Passed over for now; reported again if this grace period is cancelled.
    if (process != grace->process) grace->passed_over.insert(process);
    return;
  }
  if (!std::holds_alternative<session_state::Idle>(state_)) return;

  if (lid_closed()) {
    log::debug(kTarget, "process detected but lid is closed — ignoring", {{"process", process}});
    return;
  }
  // Each db_->lock() in this function is a temporary, so the lock is held for one statement at a
  // time and the setting is read afresh for this check.
  if (db_->lock()->is_disabled()) {
    log::debug(kTarget, "process detected but vellumtide is disabled — ignoring",
               {{"process", process}});
    return;
  }
  // The length is looked up per process. With 30 seconds, the deadline is now plus 30 s and
  // GraceExpired arrives after the same span, carrying the process name so that on_grace_expired
  // can tell whether it still applies.
  const uint32_t grace_s = db_->lock()->grace_period_for(process);
  const SystemTime deadline = now() + std::chrono::seconds(grace_s);
  log::info(kTarget, "grace period started", {{"process", process}, {"grace_s", grace_s}});
  TimerCancel cancel = spawn_cancellable_timer(grace_s, event::GraceExpired{process});
  state_ = session_state::GracePeriod{process, std::move(cancel), deadline};
}

// An exit can cancel a grace period, end a session or change nothing. During grace only the
// process that started it counts; in a session the outcome depends on what started the session.
void SessionManager::on_process_exited(const std::string& process) {
  if (auto* grace = std::get_if<session_state::GracePeriod>(&state_)) {
    if (grace->process != process) return;
    log::info(kTarget, "process gone during grace — cancelling", {{"process", process}});
    // Triggers that appeared during the grace period were passed over then;
    // the watcher reports those still running again. Names it knew before
    // (a session the user stopped) stay known.
    const TriggerSet passed_over = std::move(grace->passed_over);
    // This assignment destroys the GracePeriod that grace points to, which is why passed_over is
    // moved out first. Do not use grace after this point.
    state_ = session_state::Idle{};
    if (!passed_over.empty()) {
      known_processes_->lock()->forget(passed_over, last_process_report_);
      log::info(kTarget, "forgetting triggers seen during the grace period so they are seen again",
                {{"forgotten", passed_over.size()}});
    }
    return;
  }
  // A paused session ends like a blocking one: left paused, its resume would
  // bring the block back for work that has stopped, until its scheduled end.
  std::string session_id;
  // The id and source are copied out of the state so that the code below, including the
  // end_session call, does not depend on that state object staying alive.
  std::string source;
  bool paused = false;
  if (auto* active = std::get_if<session_state::BlockingActive>(&state_)) {
    active->triggers.erase(process);
    session_id = active->session_id;
    source = active->trigger_source;
  } else if (auto* p = std::get_if<session_state::Paused>(&state_)) {
    p->triggers.erase(process);
    session_id = p->session_id;
    source = p->trigger_source;
    paused = true;
  } else {
    return;
  }
  // A "manual" session ignores exits, and "manual-auto" ends on any reported exit. Otherwise only
  // the starting process counts: if "a" started the session and "b" joined later, the exit of "b"
  // leaves it running and the exit of "a" ends it.
  if (source == "manual") {
    log::debug(kTarget, "process gone but session is manual fixed-duration — ignoring",
               {{"process", process}});
  } else if (source == "manual-auto" || source == process) {
    log::info(kTarget,
              paused ? "process gone while paused — ending session"
                     : "process gone while blocking — ending session",
              {{"process", process}, {"source", source}});
    end_session(session_id, true, false, true);
  } else {
    log::debug(kTarget, "process gone but session was started by a different trigger — ignoring",
               {{"process", process}, {"source", source}});
  }
}

// The lid, the disabled setting and the panic window are checked here because they may have
// changed while the grace period ran. The first one that applies returns the state to Idle without
// starting a session.
void SessionManager::on_grace_expired(const std::string& process) {
  auto* grace = std::get_if<session_state::GracePeriod>(&state_);
  if (!grace || grace->process != process) return;  // stale
  if (lid_closed()) {
    log::info(kTarget, "grace expired but lid is closed — returning to idle",
              {{"process", process}});
    state_ = session_state::Idle{};
    return;
  }
  {
    // The inner block releases the database lock before start_session is called.
    auto db = db_->lock();
    if (db->is_disabled()) {
      log::debug(kTarget, "grace expired but vellumtide is disabled — returning to idle",
                 {{"process", process}});
      state_ = session_state::Idle{};
      return;
    }
    if (db->is_panic_active()) {
      log::info(kTarget, "grace expired but panic window is active — skipping",
                {{"process", process}});
      state_ = session_state::Idle{};
      // The watcher still knows this process and would not report it as new. The flag makes a
      // later tick clear the known set once the panic window is over, so the trigger can fire
      // again.
      rearm_after_panic_ = true;
      return;
    }
  }
  start_session(std::nullopt, process);
}

// A paused session does not match either, so a duration event that arrives during a pause is
// dropped.
void SessionManager::on_duration_reached(const std::string& session_id) {
  auto* active = std::get_if<session_state::BlockingActive>(&state_);
  if (!active || active->session_id != session_id) return;  // stale
  log::info(kTarget, "session duration reached", {{"session_id", session_id}});
  end_session(session_id, true, false, true);
}

// The phone first gets the current blocking state, then recent finished sessions, so it can catch
// up on what it missed while disconnected.
void SessionManager::on_phone_connected(const std::string& device_id) {
  if (auto* active = std::get_if<session_state::BlockingActive>(&state_)) {
    log::info(kTarget, "iOS reconnected — replaying active StartBlocking",
              {{"device_id", device_id}, {"session_id", active->session_id}});
    (void)push(replay_start_blocking(), "start");
  } else {
    // Paused takes this branch as well as Idle, so a phone that reconnects during a pause is told
    // to stop blocking.
    log::info(kTarget, "iOS reconnected — replaying StopBlocking (idle)",
              {{"device_id", device_id}});
    (void)push(v1::StopBlocking{""}, "stop_silent");
  }

  // A failed query becomes an empty list: the backfill then sends nothing, and the reconnect
  // itself still succeeds.
  std::vector<SessionRow> rows =
      db_->lock()->recent_sessions(RECONNECT_BACKFILL_LIMIT).value_or({});
  uint64_t sent = 0;
  uint64_t skipped_no_blocking = 0;
  for (const SessionRow& row : rows) {
    // A session without an end time is still open and has no duration to report yet.
    if (!row.ended_at) continue;
    if (!row.mac_blocked && !row.ios_blocked) {
      ++skipped_no_blocking;
      continue;
    }
    int64_t duration_ms = 0;
    // Stored times of 1000 and 61000 give 60000 ms. If the subtraction overflows, the result is
    // clamped to INT64_MAX when the end is later and to 0 otherwise; an ordinary negative
    // difference becomes 0 below.
    if (__builtin_sub_overflow(*row.ended_at, row.started_at, &duration_ms)) {
      duration_ms = *row.ended_at > row.started_at ? INT64_MAX : 0;
    }
    if (duration_ms < 0) duration_ms = 0;
    (void)push(v1::SessionRecord{row.session_id, row.trigger_source, row.started_at, duration_ms,
                                 row.was_completed},
               "session_record");
    // This counts records handed to push, not confirmed deliveries, since the result of push is
    // discarded.
    ++sent;
  }
  log::info(
      kTarget, "iOS reconnected — backfilled recent session records",
      {{"device_id", device_id}, {"sent", sent}, {"skipped_no_blocking", skipped_no_blocking}});
}

void SessionManager::on_wake() {
  // A session whose scheduled end passed during the sleep has already ended
  // (carry_out_overdue, before every event).
  if (auto* active = std::get_if<session_state::BlockingActive>(&state_)) {
    log::info(kTarget, "wake — session survived idle sleep, continuing",
              {{"session_id", active->session_id}});
    return;
  }
  if (std::holds_alternative<session_state::Paused>(state_)) {
    log::info(kTarget, "wake — paused session survived idle sleep, continuing");
    return;
  }
  // Forgetting the known processes lets triggers that are still running be reported again.
  // Blocking and paused sessions return earlier and keep the set, because their trigger exits
  // depend on it.
  if (const size_t cleared = clear_known_processes(); cleared > 0) {
    log::info(kTarget, "wake from sleep — clearing stale watcher known set",
              {{"cleared", cleared}});
  }
}

void SessionManager::on_sleep() {
  // The destructor acknowledges the sleep on every return path, and only after the work in that
  // path, so end_session returns before the acknowledgement goes out. An unset callback is
  // skipped.
  struct AckOnExit {
    const PowerAccess& power;
    ~AckOnExit() {
      if (power.ack_sleep) power.ack_sleep();
    }
  } ack{power_};

  if (std::holds_alternative<session_state::GracePeriod>(state_)) {
    log::info(kTarget, "mac going to sleep during grace period — cancelling");
    state_ = session_state::Idle{};
    // The process that started the cancelled grace period is already known, so without this it
    // would not be reported again after wake.
    clear_known_processes();
    return;
  }
  std::string session_id;
  if (auto* a = std::get_if<session_state::BlockingActive>(&state_))
    session_id = a->session_id;
  else if (auto* p = std::get_if<session_state::Paused>(&state_))
    session_id = p->session_id;
  else
    return;

  const std::optional<bool> lid = power_.read_lid ? power_.read_lid() : std::nullopt;
  // A missing reader or an unknown lid position counts as closed, so the session ends; only a
  // definite "open" keeps it.
  if (lid.value_or(true)) {
    log::info(kTarget, "lid closed — ending session before suspend", {{"session_id", session_id}});
    end_session(session_id, true, true, false);
  } else {
    log::info(kTarget, "idle/display sleep, lid open — keeping session (shields stay up)",
              {{"session_id", session_id}});
  }
}

// The owed update and the panic rearm run even with the lid closed; only the ping is skipped.
void SessionManager::on_tick() {
  retry_owed_update();
  rearm_triggers_after_panic();
  if (lid_closed()) return;
  const int64_t sent_at = now_ms();
  (void)push(v1::Ping{sent_at}, "ping", sent_at);
}

void SessionManager::rearm_triggers_after_panic() {
  if (!rearm_after_panic_ || db_->lock()->is_panic_active()) return;
  // The flag is cleared before the state check, so one tick after the panic window uses it up even
  // when a session is running and the known set is kept.
  rearm_after_panic_ = false;
  // A session running now keeps the known set: its trigger exits need it.
  if (!std::holds_alternative<session_state::Idle>(state_)) return;
  const size_t cleared = clear_known_processes();
  if (cleared > 0) {
    log::info(kTarget, "panic window over — clearing watcher known set so retrigger fires",
              {{"cleared", cleared}});
  }
}

void SessionManager::on_signal_retry(event::SignalRetry retry) {
  auto* active = std::get_if<session_state::BlockingActive>(&state_);
  if (!active || active->session_id != retry.session_id) return;  // the chain ends

  log::info(kTarget, "signal_ios: retrying start (attempt " + std::to_string(retry.attempt) + ")",
            {{"session_id", retry.session_id}, {"attempt", retry.attempt}});

  std::vector<uint8_t> payload = std::move(retry.payload);
  auto decoded = v1::Command::decode(payload);
  if (decoded.ok()) {
    // The send time is renewed for each attempt, so a delayed retry does not carry the time of an
    // earlier one.
    decoded->sent_at_unix_ms = now_ms();
    payload = decoded->encode_to_vec();
  } else {
    log::warn(kTarget, "retry re-stamp decode failed — sending original payload",
              {{"error", decoded.error().message()}});
  }

  const bool delivered = signal_ios(payload, "start");
  // The attempt number also indexes the delay before the next attempt. With three delays, a failed
  // attempt 1 waits for the entry at index 1, and a failed attempt 3 ends the chain because 3 is
  // not below the size.
  if (!delivered && retry.attempt < SIGNAL_RETRY_DELAYS_S.size()) {
    spawn_signal_retry(retry.session_id, std::move(payload), retry.attempt + 1,
                       SIGNAL_RETRY_DELAYS_S[retry.attempt]);
  }
}

}  // namespace vt
