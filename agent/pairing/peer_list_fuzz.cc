// libFuzzer target for the reader of the stored pinned-phone list (the
// keychain item "peer_certs"; its file lives in the user's keychain
// directory, so any bytes can be there). No input may crash or hang it; a
// list that reads is written back and read again to the same list.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/pairing/pairing_manager.h"
#include "common/testing/fuzz_check.h"

using vt::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::input_text(data, size);
  auto peers = vt::decode_peer_list(text);
  if (!peers) return 0;
  auto written = vt::encode_peer_list(*peers);
  if (!written.ok()) fail("a list that was read cannot be written", written.error().message());
  auto again = vt::decode_peer_list(*written);
  if (!again) fail("written list does not read back", *written);
  if (*again != *peers) fail("written list reads back differently", *written);
  if (vt::encode_peer_list(*again).value() != *written) fail("writing is not stable", *written);
  return 0;
}
