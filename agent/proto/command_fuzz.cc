// libFuzzer target for Command::decode: no input may crash it, and whatever it
// accepts must survive a re-encode unchanged (decode -> encode -> decode gives
// the same record, and encoding that again gives the same bytes).
#include <cstdint>
#include <span>

#include "agent/proto/command.h"
#include "common/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = vt::v1::Command::decode(std::span<const uint8_t>(data, size));
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) vt::fuzz::fail("decode failed without an error text");
    return 0;
  }
  auto bytes = decoded->encode_to_vec();
  auto again = vt::v1::Command::decode(bytes);
  if (!again.ok()) vt::fuzz::fail("re-encoded command does not decode", again.error().message());
  if (!(*again == *decoded)) vt::fuzz::fail("re-encoded command decodes to a different record");
  if (again->encode_to_vec() != bytes) vt::fuzz::fail("encoding is not stable");
  return 0;
}
