// libFuzzer target for the pairing request reader (the body a stranger on
// the local network sends to the pairing port) and the Base64 reader that
// decodes its tag and certificate. No input may crash or hang them; a
// request that reads yields auth bytes of exactly the size its fields imply,
// and Base64 that decodes encodes back to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pairing/pair_messages.h"
#include "common/base64.h"
#include "common/testing/fuzz_check.h"

using vt::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::input_text(data, size);
  if (auto bytes = vt::base64_decode(text)) {
    if (vt::base64_encode(*bytes) != text) fail("Base64 is not canonical", text);
  }
  auto request = vt::parse_pair_request(text);
  if (!request.ok()) return 0;
  const size_t expected = 28 + request->device_id.size() + request->device_name.size() +
                          request->ios_cert_der_b64.size() + request->mac_uuid.size();
  if (vt::pair_auth_message(*request).size() != expected) fail("auth bytes of wrong size", text);
  return 0;
}
