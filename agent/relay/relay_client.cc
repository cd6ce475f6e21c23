/*
 * Two senders share one pattern here: build a JSON body, sign it, and hand it to the injected
 * `perform_` as a single blocking call. relay_signal_post seals the payload with the phone's own
 * push key and turns each outcome into a SendResult, so its caller decides about repeating.
 * signal_activity_start walks the paired phones and only logs what happened. Both go through
 * signed_signal_post, which adds the rule about success bodies on top of signed_relay_post. Checks
 * run before any request is built, so a missing key or secret costs no network traffic.
 */
#include "agent/relay/relay_client.h"

#include <utility>

#include "agent/pairing/pairing_manager.h"
#include "agent/relay/relay_crypto.h"
#include "agent/relay/relay_messages.h"
#include "common/log.h"

namespace vt {

namespace {

constexpr std::string_view kSessionTarget = "vellumtided::session";

// Zeroes the working copy of a push key however the request ends.
class KeyWipe {
 public:
  explicit KeyWipe(std::vector<uint8_t>& key) : key_(key) {}
  ~KeyWipe() { wipe(key_); }
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;

 private:
  // A reference, not a copy, so the vector must outlive the guard. In relay_signal_post the guard
  // is declared after `key` and is therefore destroyed before it.
  std::vector<uint8_t>& key_;
};

SendResult relay_failed(std::string text) {
  return SendResult::failed(TransportError::relay_error(std::move(text)));
}

}  // namespace

std::string relay_status_error(const http::Response& response) {
  return http::status_text(response.status) + ": " + response.body;
}

http::Request signed_relay_post(std::string url, std::string body, std::string_view secret,
                                std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = http::Request::Method::kPost;
  req.url = std::move(url);
  // The signature is computed here, before `body` is moved into the request below; after the move
  // there would be no defined text to sign.
  req.headers = {{"content-type", "application/json"},
                 {std::string(RELAY_HMAC_HEADER), relay_hmac_hex(secret, body)}};
  req.body = std::move(body);
  req.timeout = timeout;
  return req;
}

namespace {

// A 2xx head is the whole answer (a signal or a Live Activity start): a
// relay that then stalls its body must not turn a delivered request into a
// failure (and a re-send).
http::Request signed_signal_post(std::string url, std::string body, std::string_view secret,
                                 std::chrono::milliseconds timeout) {
  http::Request req = signed_relay_post(std::move(url), std::move(body), secret, timeout);
  req.read_success_body = false;
  return req;
}

}  // namespace

RelayClient::RelayClient(std::shared_ptr<PairingManager> pairing, PushKeyLoader load_push_key,
                         HttpPerform perform)
    : pairing_(std::move(pairing)),
      load_push_key_(std::move(load_push_key)),
      perform_(std::move(perform)) {}

SendResult RelayClient::relay_signal_post(const Transport& transport, const PushPayload& payload) {
  std::optional<std::vector<uint8_t>> key = load_push_key_(transport.device_id);
  // A missing key and one of the wrong length give the same error. The wrong-length copy is wiped
  // by hand because the guard below does not exist yet on this path.
  if (!key || key->size() != RELAY_KEY_LEN) {
    if (key) wipe(*key);
    return relay_failed("no APNs key for device " + transport.device_id);
  }
  KeyWipe key_wipe(*key);
  // Comes after the key check, so a phone that lacks both is reported as having no key.
  if (transport.relay_secret.empty()) return relay_failed(std::string(RELAY_SECRET_MISSING_TEXT));

  // ChaCha20-Poly1305 loses its protection if a nonce repeats under one key, so each call draws a
  // new one and sends it beside the ciphertext.
  Result<std::vector<uint8_t>> nonce = random_bytes(RELAY_NONCE_LEN);
  if (!nonce.ok()) return relay_failed("encrypt: " + nonce.error().chain());
  Result<std::vector<uint8_t>> sealed = chacha20_poly1305_seal(*key, *nonce, payload.bytes);
  if (!sealed.ok()) return relay_failed("encrypt: " + sealed.error().chain());

  // The writer replaces bytes that are not UTF-8, so building the body
  // cannot fail.
  const std::string body =
      RelayEnvelope{transport.device_id, transport.mac_uuid, base64_encode(*sealed),
                    base64_encode(*nonce), payload.command_type}
          .to_json();
  http::Reply response =
      perform_(signed_signal_post(transport.relay_base_url + std::string(RELAY_SIGNAL_PATH), body,
                                  transport.relay_secret, RELAY_SIGNAL_TIMEOUT));
  // No usable reply at all reads "relay POST"; a reply with a status outside the success range
  // reads "relay HTTP" further down.
  if (!response.ok()) return relay_failed("relay POST: " + response.error().chain());
  if (http::is_success_status(response->status)) return SendResult::delivered();
  return relay_failed("relay HTTP " + relay_status_error(*response));
}

void RelayClient::signal_activity_start(
    const ActivityStart& request,
    const std::function<bool(const std::string& device_id)>& has_live_link) {
  const std::vector<PeerRecord> peers = pairing_->peers();
  if (peers.empty()) return;
  // Checked once ahead of the loop, so two paired phones still give one log line.
  if (request.relay_secret.empty()) {
    log::debug(kSessionTarget, "signal_activity_start: relay secret not provisioned — skipping");
    return;
  }
  const std::string url = request.relay_base_url + std::string(RELAY_ACTIVITY_START_PATH);

  for (const PeerRecord& peer : peers) {
    // An empty `has_live_link` counts as no phone being linked, so every peer gets a request.
    if (has_live_link && has_live_link(peer.device_id)) {
      log::debug(kSessionTarget,
                 "signal_activity_start: device connected via Bonjour — local LA path, skipping "
                 "push-to-start",
                 {{"device_id", peer.device_id}});
      continue;
    }
    const std::string body =
        LiveActivityStart::make(peer.device_id, pairing_->mac_uuid(), request.la_session_id,
                                request.trigger_source, pairing_->hostname(),
                                request.ends_at_unix_ms, request.la_started_at_unix_ms)
            .to_json();
    http::Reply response =
        perform_(signed_signal_post(url, body, request.relay_secret, LIVE_ACTIVITY_TIMEOUT));
    // A failed phone is logged and the loop goes on, so it does not keep later phones from their
    // request.
    if (!response.ok()) {
      log::warn(kSessionTarget, "signal_activity_start: network error",
                {{"device_id", peer.device_id}, {"error", response.error().chain()}});
    } else if (http::is_success_status(response->status)) {
      log::info(kSessionTarget, "signal_activity_start: delivered",
                {{"device_id", peer.device_id}});
    } else if (response->status == 410) {
      // Status 410 has its own branch at debug level, which keeps it out of the warnings used for
      // other refusals.
      log::debug(kSessionTarget,
                 "signal_activity_start: no pts token (iOS < 17.2 or not subscribed yet)",
                 {{"device_id", peer.device_id}});
    } else {
      log::warn(
          kSessionTarget, "signal_activity_start: relay rejected",
          {{"device_id", peer.device_id}, {"status", response->status}, {"body", response->body}});
    }
  }
}

}  // namespace vt
