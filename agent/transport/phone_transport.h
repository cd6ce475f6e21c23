// The engine's way to reach a paired phone. A push travels over the phone's
// live local link, over the relay server, or over both at once; the phone
// link implements the paths behind PhoneTransport, the engine decides which
// call to make from the command type and keeps one Transport record per
// phone between pushes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {

// Why a push did not reach a phone.
struct TransportError {
  enum class Kind { kBonjourUnavailable, kRelayError };
  Kind kind = Kind::kRelayError;
  // The device_id (kBonjourUnavailable) or the relay failure text.
  std::string text;

  static TransportError bonjour_unavailable(std::string device_id) {
    return {Kind::kBonjourUnavailable, std::move(device_id)};
  }
  static TransportError relay_error(std::string text) {
    return {Kind::kRelayError, std::move(text)};
  }

  // "bonjour unavailable — no active connection from device {}" or
  // "APNs relay error: {}".
  std::string to_string() const;
  // BonjourUnavailable("...") / RelayError("...") with the text escaped.
  std::string debug_string() const;

  bool operator==(const TransportError&) const = default;
};

// Outcome of one push to one phone: success, or the error of the path that
// was tried last.
struct [[nodiscard]] SendResult {
  std::optional<TransportError> error;

  static SendResult delivered() { return {}; }
  static SendResult failed(TransportError e) { return {std::move(e)}; }
  bool ok() const { return !error.has_value(); }
};

// One paired phone as the engine knows it between pushes. Made at the first
// push to that phone; `via_relay` is the only state that changes afterwards.
struct Transport {
  std::string device_id;
  std::string mac_uuid;
  std::string relay_base_url;
  std::string relay_secret;  // empty: not provisioned
  // The last single-path push needed the relay (only send() touches it).
  bool via_relay = false;
};

// The bytes of one encoded Command plus its command type ("start", "stop",
// "stop_silent", "ping", "session_record"); each phone gets its own copy.
struct PushPayload {
  std::vector<uint8_t> bytes;
  std::string command_type;
};

// What a new session asks the relay to show on phones without a live link.
struct ActivityStart {
  std::string trigger_source;
  int64_t ends_at_unix_ms = 0;
  std::string la_session_id;
  int64_t la_started_at_unix_ms = 0;
  std::string relay_base_url;
  std::string relay_secret;
};

// The paths to the phones. All calls are made from the engine's thread, one
// at a time, and may block for as long as a path needs.
class PhoneTransport {
 public:
  virtual ~PhoneTransport() = default;

  // One path with fallback: the live link first, the relay when that fails.
  virtual SendResult send(Transport& transport, const PushPayload& payload) = 0;
  // Both paths at once ("stop", "pause", "stop_silent"); delivered when
  // either path took it.
  virtual SendResult dual_channel_send(Transport& transport, const PushPayload& payload) = 0;
  // Asks the relay to start the Live Activity on every paired phone without a
  // live link. Never fails the caller; outcomes are logged.
  virtual void signal_activity_start(const ActivityStart& request) = 0;
  // Drops the phone's live link, if it has one (its pinning was revoked).
  virtual void drop_connection(const std::string& device_id) = 0;
};

// The relay path to the phones (the relay client implements it). Called from
// the engine's thread; each call may block for as long as its request takes.
class RelayPath {
 public:
  virtual ~RelayPath() = default;

  // One sealed, signed push to one phone through the relay; RelayError with
  // the failure text when the relay did not take it.
  virtual SendResult relay_signal_post(const Transport& transport, const PushPayload& payload) = 0;
  // The Live Activity start of a new session, for every paired phone for which
  // `has_live_link` answers false (a linked phone starts it itself). Never
  // fails the caller; outcomes are logged.
  virtual void signal_activity_start(
      const ActivityStart& request,
      const std::function<bool(const std::string& device_id)>& has_live_link) = 0;
};

// The relay path while no relay client exists: every post fails.
class OfflineRelayPath final : public RelayPath {
 public:
  SendResult relay_signal_post(const Transport& transport, const PushPayload& payload) override;
  void signal_activity_start(
      const ActivityStart& request,
      const std::function<bool(const std::string& device_id)>& has_live_link) override;
};

// The transport in force until the phone link is built: no phone has a live
// link and no relay client exists, so every push to a pinned phone fails
// (BonjourUnavailable on the dual path's local side, RelayError overall).
// Pushes with no pinned phones never reach a transport at all.
class OfflinePhoneTransport final : public PhoneTransport {
 public:
  SendResult send(Transport& transport, const PushPayload& payload) override;
  SendResult dual_channel_send(Transport& transport, const PushPayload& payload) override;
  void signal_activity_start(const ActivityStart& request) override;
  void drop_connection(const std::string& device_id) override;
};

}  // namespace vt
