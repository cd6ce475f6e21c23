// The two JSON messages of the pairing exchange and the bytes a phone signs
// to prove that it holds an offer's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt {

// The wire version both sides speak.
inline constexpr uint32_t kPairWireVersion = 1;
// A request's body is 1 to this many bytes.
inline constexpr uint32_t kMaxPairRequestLen = 16384;
// How far the phone's clock may be from ours, either way (inclusive).
inline constexpr int64_t kPairFreshnessMs = 60000;

struct PairRequest {
  uint32_t version = 0;
  std::string device_id;
  std::string device_name;
  std::string ios_cert_der_b64;  // padded Base64 of the phone's certificate
  std::string mac_uuid;          // the Mac the phone expects
  int64_t sent_at_unix_ms = 0;
  std::string auth_tag_b64;  // padded Base64 of the HMAC-SHA256 tag
};

// Every key is required and typed; unknown keys are ignored; a key given
// twice and anything but white space after the object are errors.
Result<PairRequest> parse_pair_request(std::string_view body);

// What the tag signs: the version (4 bytes), then device_id, device_name,
// ios_cert_der_b64 and mac_uuid each as a 4-byte length and its bytes, then
// sent_at_unix_ms (8 bytes); all big-endian.
std::vector<uint8_t> pair_auth_message(const PairRequest& request);

struct PairResponse {
  bool ok = false;
  std::optional<std::string> mac_cert_der_b64;
  std::optional<std::string> apns_key_b64;
  std::optional<std::string> relay_secret_b64;
  std::string mac_uuid;
  std::optional<std::string> mac_hostname;
  std::optional<std::string> error;

  static PairResponse failure(std::string mac_uuid, std::string error);
  // Compact JSON with the keys in the order above; absent ones left out.
  // It holds the push key and the relay secret: wipe it once written.
  std::string to_json() const;
  // Overwrites the push key and the relay secret with zeros.
  void wipe_secrets();
};

// Overwrites the text's bytes with zeros in a way the compiler keeps.
void wipe_text(std::string& text);

// The reply text for a request whose clock is too far from ours.
std::string freshness_window_error();

}  // namespace vt
