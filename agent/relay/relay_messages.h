// The JSON bodies the agent sends to the relay server, written compactly
// with their members in a fixed order (the relay signs and checks the exact
// bytes, so the order is part of the format).
#pragma once

#include <cstdint>
#include <string>

namespace vt {

// A sealed push for one phone ("/v1/signal").
struct RelayEnvelope {
  std::string device_id;
  std::string mac_uuid;
  std::string ciphertext;  // Base64 of the sealed push (ciphertext + tag)
  std::string nonce;       // Base64 of the 12-byte nonce
  std::string command_type;

  // {"device_id":..,"mac_uuid":..,"ciphertext":..,"nonce":..,"command_type":..}
  std::string to_json() const;
};

// A push-to-start of a session's Live Activity ("/v1/signal-activity-start").
struct LiveActivityStart {
  std::string device_id;
  std::string mac_uuid;
  std::string session_id;  // the Live Activity's id, not the session's
  std::string source;
  std::string mac_name;
  int64_t ends_at_unix_s = 0;
  int64_t blocked_count = 0;
  int64_t stale_seconds = 60;
  bool is_auto = false;
  int64_t started_at_unix_s = 0;

  // The request for one phone; Unix ms become whole seconds, rounded toward
  // zero, and is_auto is true exactly for the source "manual-auto".
  static LiveActivityStart make(std::string device_id, std::string mac_uuid,
                                std::string la_session_id, std::string source, std::string mac_name,
                                int64_t ends_at_unix_ms, int64_t la_started_at_unix_ms);

  std::string to_json() const;
};

// The registration of this Mac's secret ("/v1/register-agent"):
// {"mac_uuid":..,"secret":..}.
std::string register_agent_json(const std::string& mac_uuid, const std::string& secret);

}  // namespace vt
