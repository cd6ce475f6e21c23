// The relay path to the phones: sealed, signed pushes ("/v1/signal") and the
// push-to-start of a new session's Live Activity
// ("/v1/signal-activity-start"). Every request is one HTTP call on a fresh
// connection, signed with the relay secret in "x-vellumtide-hmac".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/transport/phone_transport.h"
#include "common/error.h"
#include "platform/http/http_client.h"

namespace vt {

class PairingManager;

inline constexpr std::string_view RELAY_SIGNAL_PATH = "/v1/signal";
inline constexpr std::string_view RELAY_ACTIVITY_START_PATH = "/v1/signal-activity-start";
inline constexpr std::string_view RELAY_HMAC_HEADER = "x-vellumtide-hmac";
// Whole-request limits, from sending to the end of the response.
inline constexpr std::chrono::seconds RELAY_SIGNAL_TIMEOUT{10};
inline constexpr std::chrono::seconds LIVE_ACTIVITY_TIMEOUT{5};

// One HTTP exchange; vt::http::perform in the agent, a recorder in tests.
using HttpPerform = std::function<http::Reply(const http::Request&)>;
// A phone's 32-byte push key, or none (missing or of another length).
using PushKeyLoader =
    std::function<std::optional<std::vector<uint8_t>>(const std::string& device_id)>;

// The text a relay failure is reported with: "<status text>: <body>" (the
// empty text when the body could not be read).
std::string relay_status_error(const http::Response& response);

// A signed POST of `body` to `url` (content-type JSON, the HMAC header
// keyed with `secret`).
http::Request signed_relay_post(std::string url, std::string body, std::string_view secret,
                                std::chrono::milliseconds timeout);

class RelayClient final : public RelayPath {
 public:
  RelayClient(std::shared_ptr<PairingManager> pairing, PushKeyLoader load_push_key,
              HttpPerform perform);

  // Seals the payload with the phone's push key under a fresh nonce, wraps
  // it in the envelope and posts it. RelayError texts: "no APNs key for
  // device {}", the unprovisioned-secret text, "encrypt: {}", "relay POST:
  // {}", "relay HTTP {status}: {body}".
  SendResult relay_signal_post(const Transport& transport, const PushPayload& payload) override;

  // One request per paired phone without a live link, one after the other;
  // outcomes are logged on vellumtided::session, nothing is retried.
  void signal_activity_start(
      const ActivityStart& request,
      const std::function<bool(const std::string& device_id)>& has_live_link) override;

 private:
  std::shared_ptr<PairingManager> pairing_;
  PushKeyLoader load_push_key_;
  HttpPerform perform_;
};

// The text of a push that cannot be signed because the Mac has no secret;
// it names the keychain item the secret is read from.
inline constexpr std::string_view RELAY_SECRET_MISSING_TEXT =
    "relay HMAC secret not provisioned on Mac (run: security add-generic-password -s "
    "com.vellumtide.agent -a cloudkit_token -w <secret>)";

}  // namespace vt
