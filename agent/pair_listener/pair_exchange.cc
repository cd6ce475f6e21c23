/*
 * Carries out one pairing request, from the raw body to the reply. Decoding and the checks of
 * version, UUID and clock come first and leave the offer pending; the PSK match then consumes it,
 * and after that the certificate is pinned, the device row written, old links dropped and the push
 * key stored. Pin and row belong together, so a failed row takes the pin back, while a push key
 * that cannot be stored costs the reply just that field. What the phone is told and what is logged
 * travel separately, as reply and result.
 */
#include "agent/pair_listener/pair_exchange.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "agent/pairing/keychain.h"
#include "common/base64.h"
#include "common/log.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::pair_listener";

// The absolute difference of two instants, saturated instead of wrapping.
uint64_t abs_diff(int64_t a, int64_t b) {
  // Both values are converted before subtracting, because the signed difference could overflow.
  // The unsigned result is right modulo 2^64: for 5 and -3 it is 5 - (2^64 - 3), which wraps to 8.
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// A fresh 32-byte push key; wiped by the caller.
std::vector<uint8_t> new_push_key() {
  std::vector<uint8_t> key(32);
  // RAND_bytes returns 1 on success. On failure the buffer may not be random, so the process stops
  // before such a key can be handed out.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

// Leaves the reply empty, which makes the listener close the connection without a word to the
// phone.
PairExchange refuse(Error error) {
  PairExchange out;
  out.result = std::move(error);
  return out;
}

// The phone gets the short reply_text, while the error, which may hold more detail, goes to the
// log.
PairExchange refuse_with_reply(const PairingManager& pairing, std::string reply_text, Error error) {
  PairExchange out;
  out.reply = PairResponse::failure(pairing.mac_uuid(), std::move(reply_text));
  out.result = std::move(error);
  return out;
}

// Takes back a pin whose pairing failed: the device's earlier certificate
// is pinned again, or a new device's record removed (and any connection it
// managed to open in the meantime closed).
void unpin(PairingManager& pairing, const std::string& device_id,
           const std::optional<std::vector<uint8_t>>& previous, ConnectionRegistry* links) {
  Status undone = ok_status();
  if (previous) {
    undone = pairing.add_peer_cert(device_id, *previous);
  } else if (Result<bool> removed = pairing.remove_peer_cert(device_id); !removed.ok()) {
    undone = removed.error();
  } else if (links != nullptr) {
    links->drop(device_id);
  }
  if (!undone.ok()) {
    log::error(kTarget, "un-pinning a failed pairing failed — device may still be able to connect",
               {{"device_id", device_id}, {"error", undone.error().message()}});
  }
}

}  // namespace

std::optional<Error> pair_length_error(uint32_t len) {
  // The length is unsigned, so 0 is the one value below the range.
  if (len >= 1 && len <= kMaxPairRequestLen) return std::nullopt;
  return Error("invalid envelope length " + std::to_string(len));
}

PairExchange process_pair_request(std::string_view body, const PairContext& ctx) {
  PairingManager& pairing = *ctx.pairing;

  auto parsed = parse_pair_request(body);
  if (!parsed.ok()) return refuse(parsed.error().context("decode PairRequest JSON"));
  const PairRequest& req = *parsed;

  if (req.version != kPairWireVersion) {
    return refuse_with_reply(pairing, "unsupported wire version " + std::to_string(req.version),
                             Error("client wire version " + std::to_string(req.version) +
                                   " != " + std::to_string(kPairWireVersion)));
  }
  if (req.mac_uuid != pairing.mac_uuid()) {
    return refuse_with_reply(pairing, "mac_uuid mismatch",
                             Error("mac_uuid mismatch: client sent " + req.mac_uuid));
  }
  const uint64_t skew = abs_diff(pairing.now_unix_ms(), req.sent_at_unix_ms);
  // The limit itself still passes: a skew of 60000 ms is accepted and 60001 ms is refused.
  if (skew > static_cast<uint64_t>(kPairFreshnessMs)) {
    return refuse_with_reply(pairing, freshness_window_error(),
                             Error("timestamp skew " + std::to_string(skew) + "ms > " +
                                   std::to_string(kPairFreshnessMs) + "ms"));
  }

  auto tag = base64_decode(req.auth_tag_b64);
  if (!tag) return refuse(Error("auth_tag is not valid base64"));
  // The message is rebuilt from the parsed fields, so a field altered after signing no longer fits
  // the tag.
  if (!pairing.match_pending_psk(pair_auth_message(req), *tag)) {
    return refuse(Error("no pending PSK matches auth_tag"));
  }

  // The offer is used up from here on.
  auto cert = base64_decode(req.ios_cert_der_b64);
  if (!cert) return refuse(Error("ios_cert_der is not valid base64"));
  if (cert->empty()) return refuse(Error("ios_cert_der_b64 decoded to empty bytes"));
  std::optional<std::vector<uint8_t>> previous;
  // Also fetches the device's earlier certificate, if there is one. unpin needs it to restore the
  // old state, and the check for a changed certificate compares against it.
  if (Status pinned = pairing.add_peer_cert(req.device_id, *cert, &previous); !pinned.ok()) {
    return refuse(pinned.error().context("persist iOS peer cert"));
  }

  // A phone pinned without its device row could be neither listed nor
  // removed, so the row's failure undoes the pin.
  Status upserted = ctx.db->lock()->upsert_paired_device(req.device_id, req.device_name, *cert);
  if (!upserted.ok()) {
    const std::string failure = "upsert_paired_device failed: " + upserted.error().message();
    log::warn(kTarget, "upsert_paired_device failed", {{"error", upserted.error().message()}});
    unpin(pairing, req.device_id, previous, ctx.links.get());
    return refuse_with_reply(pairing, failure, Error(failure));
  }

  // The old certificate is no longer trusted: its connections end now, not
  // when the phone next reconnects.
  if (previous && *previous != *cert && ctx.links && ctx.links->drop(req.device_id)) {
    log::info(kTarget, "device paired with a new certificate — old connections closed",
              {{"device_id", req.device_id}});
  }

  PairResponse reply;
  reply.ok = true;
  reply.mac_cert_der_b64 = base64_encode(pairing.cert_der());
  std::vector<uint8_t> push_key = new_push_key();
  // The key goes into the reply once it is stored, so the phone is not given a key that this Mac
  // failed to keep.
  if (Status stored = store_apns_key(*pairing.keychain(), req.device_id, push_key); stored.ok()) {
    reply.apns_key_b64 = base64_encode(push_key);
  } else {
    log::warn(kTarget, "failed to persist APNs key — APNs path will be unavailable for this device",
              {{"device_id", req.device_id}, {"error", stored.error().message()}});
  }
  OPENSSL_cleanse(push_key.data(), push_key.size());

  std::string secret = load_relay_secret(ctx.db, ctx.relay_keychain);
  if (!secret.empty()) {
    reply.relay_secret_b64 =
        base64_encode(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  }
  wipe_text(secret);
  reply.mac_uuid = pairing.mac_uuid();
  reply.mac_hostname = pairing.hostname();

  PairExchange out;
  out.reply = std::move(reply);
  out.result = req.device_id;
  return out;
}

}  // namespace vt
