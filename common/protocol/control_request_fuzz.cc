// libFuzzer target for the agent's reading of a control request: the bytes a
// client sends on one connection (4-byte big-endian length, then the body),
// and parse_cli_request on its own over the whole input. No input may crash
// or hang the reader; every refusal carries a text; a request that parses is
// written by serialize_cli_request and read back to the same value.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "common/protocol/frame.h"
#include "common/protocol/messages.h"
#include "common/testing/fuzz_check.h"

namespace {

using vt::fuzz::fail;

void check_body(std::string_view body) {
  auto parsed = vt::parse_cli_request(body);
  if (vt::fuzz::refused(parsed, body)) return;
  // The reader accepts only well-formed UTF-8, so the writer never refuses.
  auto serialized = vt::serialize_cli_request(*parsed);
  if (!serialized.ok())
    fail("a request that was read cannot be written", serialized.error().message());
  const std::string written = std::move(serialized.value());
  auto again = vt::parse_cli_request(written);
  if (!again.ok()) fail("written request does not read back", again.error().message());
  if (!(*again == *parsed)) fail("written request reads back differently", written);
  if (vt::serialize_cli_request(*again).value() != written) fail("writing is not stable", written);

  // The frame the tool would send carries exactly that body.
  const std::string frame = vt::make_frame(written);
  std::array<uint8_t, 4> prefix{};
  std::memcpy(prefix.data(), frame.data(), 4);
  if (vt::decode_frame_len(prefix) != written.size() || frame.size() != 4 + written.size()) {
    fail("frame length does not match its body", written);
  }
}

// The connection's read: length prefix, limit, then exactly that many bytes.
void check_frame(std::string_view stream) {
  if (stream.size() < 4) return;  // end of stream before the length: no request
  std::array<uint8_t, 4> prefix{};
  std::memcpy(prefix.data(), stream.data(), 4);
  const uint32_t len = vt::decode_frame_len(prefix);
  if (len > vt::kMaxIpcFrameLen) return;  // refused before reading the body
  if (stream.size() - 4 < len) return;    // end of stream inside the body
  check_body(stream.substr(4, len));      // bytes after the frame are never read
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = vt::fuzz::input_text(data, size);
  check_frame(input);
  check_body(input);
  return 0;
}
