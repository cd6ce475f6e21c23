// Commands from a paired phone: freshness, de-duplication, then the body.
// The phone's 64-bit times are compared without overflow, and lengths past
// MAX_LENGTH_S are logged and ignored.
#include <cstdint>
#include <string>

#include "agent/session/session_manager.h"
#include "common/log.h"

namespace vt {

namespace {

// Turns one phone command into at most one action on the session or the trigger settings.
// on_phone_command reads the clock once, drops a command that is too old, then drops one whose id
// is still in seen_command_ids_, and only then looks at the body. Starts and pauses go to their
// own handlers, which validate the requested length before they touch state_; the other bodies are
// handled in place. The order matters, because an id enters the ring only after the age check and
// before the body runs. Refusals in these handlers show up as log lines, not as replies.
constexpr std::string_view kTarget = "vellumtided::session";

// now_ms - sent_at when the command is older than now, else none; exact for
// every pair of 64-bit values (the difference of a later and an earlier one
// always fits in 64 unsigned bits).
std::optional<uint64_t> age_ms(int64_t now_ms, int64_t sent_at_ms) {
  // A send time equal to or ahead of now has no age, so a phone whose clock runs fast is not
  // refused by the replay check.
  if (sent_at_ms >= now_ms) return std::nullopt;
  // Both sides are cast before subtracting, because the signed difference can overflow: a positive
  // now minus the smallest int64 is now + 2^63. Unsigned arithmetic wraps to the exact result.
  return static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(sent_at_ms);
}

// Keeps a missing length apart from a zero one in the log: "None" against "Some(0)".
std::string optional_secs(const std::optional<uint64_t>& secs) {
  return secs ? "Some(" + std::to_string(*secs) + ")" : "None";
}

}  // namespace

void SessionManager::on_phone_command(v1::Command command) {
  const std::string& id = command.command_id;
  const int64_t now = now_ms();
  const std::optional<uint64_t> age = age_ms(now, command.sent_at_unix_ms);
  // The comparison is strict, so a command exactly REPLAY_WINDOW_MS old still runs.
  if (age && *age > static_cast<uint64_t>(REPLAY_WINDOW_MS)) {
    // Both branches drop the command; a zero send time only lowers the log level.
    if (command.sent_at_unix_ms == 0) {
      log::debug(kTarget, "iOS inbound dropped — sent_at_unix_ms=0 (likely non-Command message)",
                 {{"command_id", id}});
    } else {
      log::warn(kTarget, "iOS command rejected — outside replay window",
                {{"command_id", id}, {"age_ms", *age}});
    }
    // Returning before the ring is touched leaves the id unused, so a fresh command with the same
    // id can still run.
    return;
  }

  // A repeat does not move its id to the back, so an id is forgotten by the count of new ids since
  // it was first taken, not since it was last seen.
  for (const std::string& seen : seen_command_ids_) {
    if (seen == id) {
      log::debug(kTarget, "iOS command deduplicated", {{"command_id", id}});
      return;
    }
  }
  // The oldest id leaves before the new one is added, which keeps the ring at
  // COMMAND_DEDUP_CAPACITY or below.
  if (seen_command_ids_.size() >= COMMAND_DEDUP_CAPACITY) seen_command_ids_.pop_front();
  // Recorded before the body is examined, so a command that is then ignored or fails still uses up
  // its id.
  seen_command_ids_.push_back(id);

  if (!command.body) {
    log::warn(kTarget, "iOS command with no body — ignoring", {{"command_id", id}});
    return;
  }

  v1::Body& body = *command.body;
  if (auto* start = std::get_if<v1::StartBlocking>(&body)) {
    // Passes the time read at the top, so the age and the session length are measured from the
    // same instant.
    on_start_blocking(id, *start, now);
  } else if (auto* stop = std::get_if<v1::StopBlocking>(&body)) {
    log::info(kTarget, "iOS StopBlocking accepted",
              {{"command_id", id}, {"session_id", stop->session_id}});
    // The session id in the command is only logged; whichever session is current gets stopped.
    stop_session(false);
  } else if (std::holds_alternative<v1::Ping>(body)) {
    log::debug(kTarget, "iOS Ping", {{"command_id", id}});
  } else if (auto* pause = std::get_if<v1::PauseBlocking>(&body)) {
    on_pause_blocking(id, *pause);
  } else if (std::holds_alternative<v1::SessionRecord>(body)) {
    log::debug(kTarget, "iOS sent SessionRecord (Mac-bound only) — ignoring", {{"command_id", id}});
  } else if (auto* grace = std::get_if<v1::SetGracePeriod>(&body)) {
    log::info(kTarget, "iOS SetGracePeriod received — updating trigger_processes",
              {{"command_id", id}, {"grace_seconds", grace->grace_seconds}});
    Status set = db_->lock()->set_grace_all(grace->grace_seconds);
    if (!set.ok()) {
      log::warn(kTarget, "failed to persist grace period", {{"error", set.error().message()}});
    }
  } else if (auto* enabled = std::get_if<v1::SetAgentEnabled>(&body)) {
    log::info(
        kTarget, "iOS SetAgentEnabled received — updating trigger_processes",
        {{"command_id", id}, {"process", enabled->process_name}, {"enabled", enabled->enabled}});
    auto changed = db_->lock()->set_trigger_enabled(enabled->process_name, enabled->enabled);
    if (!changed.ok()) {
      log::warn(kTarget, "failed to persist agent enabled state",
                {{"error", changed.error().message()}});
    } else if (*changed == 0) {
      // Zero changed rows means the name matched no trigger, which is not a database failure.
      log::debug(kTarget, "SetAgentEnabled: no such trigger on this Mac — ignoring",
                 {{"process", enabled->process_name}});
    }
  }
}

// Checks run in a fixed order: requested end, running session, lid, then pause. The first that
// refuses decides which log line appears, so reordering them changes what is reported.
void SessionManager::on_start_blocking(const std::string& command_id, const v1::StartBlocking& body,
                                       int64_t now_ms) {
  const std::string source = body.trigger_source.empty() ? "ios" : body.trigger_source;

  std::optional<uint64_t> duration_s;
  // A zero or negative end leaves duration_s empty, and start_session then picks the length.
  if (body.expected_end_unix_ms > 0) {
    if (body.expected_end_unix_ms <= now_ms) {
      log::warn(kTarget, "iOS StartBlocking has already-elapsed expected_end_unix_ms — ignoring",
                {{"command_id", command_id}});
      return;
    }
    const uint64_t diff =
        static_cast<uint64_t>(body.expected_end_unix_ms) - static_cast<uint64_t>(now_ms);
    // Rounds down to whole seconds: an end 999 ms ahead gives 0, which is accepted. The bound is
    // checked after rounding, so up to 999 ms beyond it still passes.
    duration_s = diff / 1000;
    if (!length_secs_in_bound(*duration_s)) {
      log::warn(kTarget, "iOS StartBlocking expected_end_unix_ms too far ahead — ignoring",
                {{"command_id", command_id}, {"duration_s", *duration_s}});
      return;
    }
  }

  if (std::holds_alternative<session_state::BlockingActive>(state_)) {
    log::info(kTarget, "iOS StartBlocking ignored — session already active",
              {{"command_id", command_id}});
    return;
  }
  if (lid_closed()) {
    log::info(kTarget, "iOS StartBlocking ignored — Mac lid is closed",
              {{"command_id", command_id}});
    return;
  }
  if (auto* paused = std::get_if<session_state::Paused>(&state_)) {
    log::info(kTarget,
              "iOS StartBlocking arrived during pause — ending pause + starting fresh session",
              {{"command_id", command_id}});
    // The id is copied because paused points into state_, which changes as the session ends; do
    // not use paused after this call.
    end_session(std::string(paused->session_id), false, false, false);
  }
  log::info(
      kTarget, "iOS StartBlocking accepted",
      {{"command_id", command_id}, {"source", source}, {"duration_s", optional_secs(duration_s)}});
  // Marked even when the session ended during its apply: the phone blocked.
  const std::string id = start_session(duration_s, source);
  (void)db_->lock()->set_ios_blocked(id, true);
}

void SessionManager::on_pause_blocking(const std::string& command_id,
                                       const v1::PauseBlocking& body) {
  // Zero means resume now, so it must be handled before pause_session could take it as a length.
  if (body.duration_secs == 0) {
    if (auto* paused = std::get_if<session_state::Paused>(&state_)) {
      log::info(kTarget, "iOS resume-now accepted", {{"command_id", command_id}});
      resume_session(std::string(paused->session_id));
    } else {
      log::debug(kTarget, "iOS resume-now ignored — not paused", {{"command_id", command_id}});
    }
    return;
  }
  if (!length_secs_in_bound(body.duration_secs)) {
    log::warn(kTarget, "iOS PauseBlocking duration too long — ignoring",
              {{"command_id", command_id}, {"duration_s", body.duration_secs}});
    return;
  }
  log::info(kTarget, "iOS PauseBlocking accepted",
            {{"command_id", command_id}, {"duration_s", body.duration_secs}});
  // pause_session decides whether the current state can be paused; a refusal comes back as a
  // Status.
  Status paused = pause_session(body.duration_secs);
  if (!paused.ok()) log::warn(kTarget, "iOS Pause rejected", {{"error", paused.error().message()}});
}

}  // namespace vt
