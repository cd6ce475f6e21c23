// The Mac's identity (UUID, computer name, P-256 key, self-signed
// certificate) and the pinned certificates of paired phones. One manager per
// agent run, made at start-up and shared (shared_ptr) with the engine, the
// listeners and the client-certificate verifier.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/keychain/keychain_store.h"

namespace vt {

struct PeerRecord {
  std::string device_id;          // the phone's own identifier
  std::vector<uint8_t> cert_der;  // the phone's client certificate

  bool operator==(const PeerRecord&) const = default;
};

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
  static Result<std::shared_ptr<PairingManager>> load_device_identity(
      std::shared_ptr<keychain::KeychainStore> store);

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

  // A copy of the pinned list, taken under its lock.
  std::vector<PeerRecord> peers() const;
  // Replaces or adds the device's record (at the end) and persists the list;
  // on a failed write the in-memory list keeps the change.
  Status add_peer_cert(const std::string& device_id, const std::vector<uint8_t>& cert_der);
  // Removes the device's record(s); false when there was none (nothing is
  // written), true once the list was persisted, or the write's error.
  Result<bool> remove_peer_cert(const std::string& device_id);

 private:
  PairingManager() = default;

  std::shared_ptr<keychain::KeychainStore> store_;
  std::string mac_uuid_;
  std::string hostname_;
  std::vector<uint8_t> cert_der_;
  std::vector<uint8_t> key_der_;
  mutable std::mutex peers_mu_;
  std::vector<PeerRecord> peers_;
};

}  // namespace vt
