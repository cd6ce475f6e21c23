// libFuzzer target for the reader of helper-link message bodies, which the
// root helper runs on whatever any served local user sends. No input may
// crash or hang it; a body that reads is written back and read again to the
// same dictionary.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/fuzz_check.h"
#include "platform/helper_link/message.h"

using vt::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = vt::fuzz::input_text(data, size);
  auto read = vt::helper_link::decode_body(body);
  if (!read.ok()) return 0;
  const std::string written = vt::helper_link::encode_body(*read);
  auto again = vt::helper_link::decode_body(written);
  if (!again.ok()) fail("written message does not read back", written);
  if (*again != *read) fail("written message reads back differently", written);
  if (vt::helper_link::encode_body(*again) != written) fail("writing is not stable", written);
  return 0;
}
