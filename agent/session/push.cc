// Pushes to the paired phones: the same bytes to every phone, each through
// its own delivery record, with every phone's outcome logged and any miss
// audited.
#include "agent/pairing/pairing_manager.h"
#include "agent/session/session_manager.h"
#include "agent/session/uuid.h"
#include "common/log.h"

namespace vt {

namespace {

constexpr std::string_view kTarget = "vellumtided::session";

}  // namespace

// The match is exact and case-sensitive, so "Stop" takes the single path. signal_ios uses the
// answer to choose between dual_channel_send and send.
bool is_dual_command_type(std::string_view command_type) {
  return command_type == "stop" || command_type == "pause" || command_type == "stop_silent";
}

// Returns true only when the send to every paired phone came back ok. One miss turns the result
// false but does not stop the loop, so the remaining phones still get the bytes. With no phone
// paired the answer is true, which leaves a caller nothing to retry.
bool SessionManager::signal_ios(const std::vector<uint8_t>& payload,
                                const std::string& command_type) {
  const std::vector<PeerRecord> peers = pairing_->peers();
  if (peers.empty()) return true;

  const bool dual = is_dual_command_type(command_type);
  bool delivered_all = true;
  for (const PeerRecord& peer : peers) {
    // A phone's record is built at its first push and found again by device id afterwards. The
    // relay URL, secret and Mac UUID are filled in only at that moment; this function does not
    // refresh them later.
    auto it = device_delivery_.find(peer.device_id);
    if (it == device_delivery_.end()) {
      it = device_delivery_
               .emplace(peer.device_id, Transport{peer.device_id, pairing_->mac_uuid(),
                                                  relay_base_url_, relay_secret_, false})
               .first;
    }
    const PushPayload item{payload, command_type};
    SendResult result =
        dual ? transport_->dual_channel_send(it->second, item) : transport_->send(it->second, item);
    if (result.ok()) {
      log::info(kTarget, "signal_ios: delivered",
                {{"device_id", peer.device_id}, {"command_type", command_type}, {"dual", dual}});
      continue;
    }
    // The audit row carries no session id, and its own outcome is discarded, so a failed audit
    // write changes neither the loop nor the result.
    log::warn(kTarget, "signal_ios: undelivered",
              {{"device_id", peer.device_id},
               {"command_type", command_type},
               {"error", result.error->to_string()}});
    (void)db_->lock()->audit("signal_undelivered", std::nullopt,
                             "device=" + peer.device_id + " command=" + command_type);
    delivered_all = false;
  }
  return delivered_all;
}

// Wraps the body in a command with a fresh id and returns the encoded bytes even when undelivered,
// so a resend can keep the same command_id.
std::pair<std::vector<uint8_t>, bool> SessionManager::push(v1::Body body,
                                                           const std::string& command_type,
                                                           std::optional<int64_t> sent_at_ms) {
  v1::Command command{new_uuid_v4(), std::move(body), sent_at_ms.value_or(now_ms())};
  std::vector<uint8_t> bytes = command.encode_to_vec();
  const bool delivered = signal_ios(bytes, command_type);
  return {std::move(bytes), delivered};
}

// Needs state_ to hold BlockingActive; std::get throws in any other state. The two la_ fields keep
// their defaults when there is no live activity.
v1::StartBlocking SessionManager::replay_start_blocking() const {
  const auto& active = std::get<session_state::BlockingActive>(state_);
  v1::StartBlocking start;
  start.session_id = active.session_id;
  start.expected_end_unix_ms = unix_ms(active.ends_at);
  start.trigger_source = join_triggers(active.triggers);
  if (live_activity_) {
    start.la_session_id = live_activity_->la_session_id;
    start.la_started_at_unix_ms = unix_ms(live_activity_->la_started_at);
  }
  return start;
}

}  // namespace vt
