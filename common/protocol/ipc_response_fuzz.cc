// libFuzzer target for deserialize_ipc_response, the tool's reader of reply
// bodies. No input may crash or hang it; every refusal carries a text; a reply
// that reads is written with IpcResponse::to_json and read back to the same
// value.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol/messages.h"
#include "common/testing/fuzz_check.h"

using vt::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = vt::fuzz::input_text(data, size);
  auto reply = vt::deserialize_ipc_response(body);
  if (vt::fuzz::refused(reply, body)) return 0;
  const std::string written = reply->to_json();
  auto again = vt::deserialize_ipc_response(written);
  if (!again.ok()) fail("written reply does not read back", again.error().message());
  if (!(*again == *reply)) fail("written reply reads back differently", written);
  if (again->to_json() != written) fail("writing is not stable", written);
  return 0;
}
