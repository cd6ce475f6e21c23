// libFuzzer target for what the web site sends before and after its
// signature is checked: the signature text and the trigger list document.
// No input may crash or hang either reader; every refusal of the list
// carries a text; a signature text that decodes is the one canonical
// spelling of its bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/triggers/signature.h"
#include "agent/triggers/test_signer.h"
#include "agent/triggers/trigger_list.h"
#include "common/testing/fuzz_check.h"

using vt::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::input_text(data, size);

  if (auto bytes = vt::decode_base64_strict(text)) {
    if (vt::testing::TestSigner::base64(*bytes) != text) fail("non-canonical Base64 read", text);
  }
  vt::SiteKey key{};
  key[0] = 1;
  (void)vt::verify_trigger_list_signature(text, text, key);

  (void)vt::fuzz::refused(vt::parse_remote_trigger_list(text), text);
  return 0;
}
