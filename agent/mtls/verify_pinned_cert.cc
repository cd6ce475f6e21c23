/*
 * Accepts a client certificate only when its DER bytes equal a pinned peer's, reading the list
 * anew on each call, so un-pinning counts from the next check.
 */
#include "agent/mtls/verify_pinned_cert.h"

namespace vt {

Status VerifyPinnedCert::verify_client_cert(const std::vector<uint8_t>& end_entity_der) const {
  if (pinned_device(end_entity_der)) return ok_status();
  return Error("client cert not in pinned peer list");
}

std::optional<std::string> VerifyPinnedCert::pinned_device(
    const std::vector<uint8_t>& end_entity_der) const {
  // An empty DER must not match a record without a certificate.
  if (end_entity_der.empty()) return std::nullopt;
  for (const PeerRecord& peer : pairing_->peers()) {
    if (peer.cert_der == end_entity_der) return peer.device_id;
  }
  return std::nullopt;
}

std::string VerifyPinnedCert::debug_text() const {
  return "VerifyPinnedCert { peers: <read live from PairingManager> }";
}

}  // namespace vt
