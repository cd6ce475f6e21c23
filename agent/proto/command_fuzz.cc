// libFuzzer target for Command::decode: no input may crash it, and whatever it
// accepts must survive a re-encode unchanged (decode -> encode -> decode gives
// the same record, and encoding that again gives the same bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "agent/proto/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = vt::v1::Command::decode(std::span<const uint8_t>(data, size));
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) {
      std::fprintf(stderr, "decode failed without an error text\n");
      std::abort();
    }
    return 0;
  }
  auto bytes = decoded->encode_to_vec();
  auto again = vt::v1::Command::decode(bytes);
  if (!again.ok()) {
    std::fprintf(stderr, "re-encoded command does not decode: %s\n",
                 again.error().message().c_str());
    std::abort();
  }
  if (!(*again == *decoded)) {
    std::fprintf(stderr, "re-encoded command decodes to a different record\n");
    std::abort();
  }
  if (again->encode_to_vec() != bytes) {
    std::fprintf(stderr, "encoding is not stable\n");
    std::abort();
  }
  return 0;
}
