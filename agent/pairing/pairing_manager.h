// The Mac's identity (UUID, computer name, P-256 key, self-signed
// certificate) and the pinned certificates of paired phones. One manager per
// agent run, made at start-up and shared (shared_ptr) with the engine, the
// listeners and the client-certificate verifier.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "platform/keychain/keychain_store.h"

namespace vt {

struct PeerRecord {
  std::string device_id;          // the phone's own identifier
  std::vector<uint8_t> cert_der;  // the phone's client certificate

  bool operator==(const PeerRecord&) const = default;
};

// A one-time pairing key; wiped whenever a copy is dropped.
struct Psk {
  std::array<uint8_t, 32> bytes{};

  Psk() = default;
  Psk(const Psk&) = default;
  Psk& operator=(const Psk&) = default;
  ~Psk();
  bool operator==(const Psk&) const = default;
};

// An open pairing offer: alive while now - created_ms < kOfferLifeMs, and
// never longer than kOfferLifeMs on the monotonic clock.
struct PendingOffer {
  Psk psk;
  int64_t created_ms = 0;
  // A wall clock set back would keep an offer alive for as long as it was
  // set back; the monotonic age bounds its life whatever the wall clock does.
  SteadyTime created_steady{};
};

inline constexpr int64_t kOfferLifeMs = 60000;

// What create_pairing_offer hands to the tool (through the offer text).
struct PairingOffer {
  std::string mac_uuid;
  Psk psk;
};

// Keeps, in order, the offers younger than kOfferLifeMs at `now_ms` (one
// dated in the future is kept); the others are dropped, which wipes them.
void prune_expired_offers(std::vector<PendingOffer>& offers, int64_t now_ms);

// The QR code's content: "v2|" + padded Base64 of the psk + "|" + unpadded
// Base64 of the 16 bytes of mac_uuid read as a UUID (empty when it is not
// one).
std::string pairing_offer_text(const PairingOffer& offer);

// Stored form of the pinned list: compact JSON
// [{"device_id":"...","cert_der":[48,130,...]},...] in list order. Fails only
// when a device_id is not valid UTF-8.
Result<std::string> encode_peer_list(const std::vector<PeerRecord>& peers);
// None when the text is not such a list (a missing key fails the whole
// list; unknown keys are ignored).
std::optional<std::vector<PeerRecord>> decode_peer_list(std::string_view json);

// "vellumtide-mac-" + mac_uuid: certificate common name and DNS name.
std::string mac_name_for(std::string_view mac_uuid);

class PairingManager {
 public:
  // Loads the identity items, making and storing whichever is missing (UUID,
  // then key, then certificate), reads the pinned list and the computer name.
  // Fails when an item cannot be read (other than missing) or written, when
  // "device_uuid" is not UTF-8 ("device_uuid not utf-8") or the stored key
  // does not decode ("decode stored P-256 PKCS8: ..."). A stored certificate
  // whose public key does not match the key is rebuilt (logged as ERROR).
  static Result<std::shared_ptr<PairingManager>> load_device_identity();
  // `clock` (default: the system clock) dates offers and pairing requests.
  static Result<std::shared_ptr<PairingManager>> load_device_identity(
      std::shared_ptr<keychain::KeychainStore> store, std::shared_ptr<const Clock> clock = nullptr);

  PairingManager(const PairingManager&) = delete;
  PairingManager& operator=(const PairingManager&) = delete;

  // The Mac's identifier text as stored in "device_uuid".
  const std::string& mac_uuid() const { return mac_uuid_; }
  // The computer's display name (the host name on Linux).
  const std::string& hostname() const { return hostname_; }
  // DER of the Mac's certificate.
  const std::vector<uint8_t>& cert_der() const { return cert_der_; }
  // PKCS#8 DER of the Mac's P-256 private key.
  const std::vector<uint8_t>& key_der() const { return key_der_; }

  // The keychain holding the identity, the pinned list and the push keys.
  const std::shared_ptr<keychain::KeychainStore>& keychain() const { return store_; }
  // Unix milliseconds on the manager's clock.
  int64_t now_unix_ms() const { return clock_->now_unix_ms(); }

  // A new offer with a fresh random psk, remembered for kOfferLifeMs. Dead
  // offers are pruned first; nothing else limits how many live at once.
  PairingOffer create_pairing_offer();
  // Prunes, then finds the first live offer whose psk keys an HMAC-SHA256 of
  // `message` equal to `tag` (exactly 32 bytes, compared in constant time).
  // That offer is used up and its psk returned; no match leaves the list as
  // the pruning left it.
  std::optional<Psk> match_pending_psk(const std::vector<uint8_t>& message,
                                       const std::vector<uint8_t>& tag);
  // The open offers (tests).
  size_t pending_count() const;

  // The port the pairing listener serves, 0 while it does not run: an offer
  // is only worth making while a phone can reach the listener.
  void set_pairing_port(uint16_t port) { pairing_port_.store(port); }
  uint16_t pairing_port() const { return pairing_port_.load(); }

  // A copy of the pinned list, taken under its lock.
  std::vector<PeerRecord> peers() const;
  // Replaces or adds the device's record (at the end) and persists the list.
  // A failed write leaves the in-memory list as it was, so that a phone is
  // never trusted without being pinned on disk. A stored list that does not
  // parse is first kept aside under kPeerCertsAsidePrefix + Unix ms (WARN).
  // `previous`, when given, receives the certificate the device had pinned
  // before (none for a new device).
  Status add_peer_cert(const std::string& device_id, const std::vector<uint8_t>& cert_der,
                       std::optional<std::vector<uint8_t>>* previous = nullptr);
  // Removes the device's record(s); false when there was none (nothing is
  // written), true once the list was persisted, or the write's error.
  Result<bool> remove_peer_cert(const std::string& device_id);

 private:
  PairingManager() = default;
  Status set_aside_unreadable_peer_list();
  // Drops the offers that are no longer alive; called with pending_mu_ held.
  void prune_pending(int64_t now_ms, SteadyTime steady_now);

  std::shared_ptr<keychain::KeychainStore> store_;
  std::shared_ptr<const Clock> clock_;
  std::string mac_uuid_;
  std::string hostname_;
  std::vector<uint8_t> cert_der_;
  std::vector<uint8_t> key_der_;
  mutable std::mutex peers_mu_;
  std::vector<PeerRecord> peers_;
  // The stored list did not parse at start-up; it is kept aside before the
  // first write replaces it.
  bool peer_list_unreadable_ = false;
  mutable std::mutex pending_mu_;
  std::vector<PendingOffer> pending_;
  std::atomic<uint16_t> pairing_port_{0};
};

}  // namespace vt
