// The phones' client-certificate check. A phone is trusted because its
// certificate was pinned at pairing, so the presented end-entity certificate
// must be byte for byte one of the pinned ones; chains and validity dates
// are not examined. The pinned list is read live at every handshake, so a
// removed phone is refused at once and a newly paired one accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pairing/pairing_manager.h"
#include "common/error.h"

namespace vt {

class VerifyPinnedCert {
 public:
  explicit VerifyPinnedCert(std::shared_ptr<PairingManager> pairing)
      : pairing_(std::move(pairing)) {}

  // Success, or "client cert not in pinned peer list".
  Status verify_client_cert(const std::vector<uint8_t>& end_entity_der) const;

  // The device_id of the first pinned record with this certificate.
  std::optional<std::string> pinned_device(const std::vector<uint8_t>& end_entity_der) const;

  std::string debug_text() const;

  const std::shared_ptr<PairingManager>& pairing() const { return pairing_; }

 private:
  std::shared_ptr<PairingManager> pairing_;
};

}  // namespace vt
