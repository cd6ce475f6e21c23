/*
 * Converts between a body length and its big-endian prefix, and builds whole frames from the two;
 * no length limit is applied here.
 */
#include "common/protocol/frame.h"

namespace vt {

std::array<uint8_t, 4> encode_frame_len(uint64_t len) {
  const auto n = static_cast<uint32_t>(len);
  // Most significant byte first: 258 gives 0, 0, 1, 2.
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

uint32_t decode_frame_len(const std::array<uint8_t, 4>& prefix) {
  // Widening first matters: a byte of 0x80 or more shifted by 24 would overflow a signed int.
  return (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) |
         uint32_t{prefix[3]};
}

std::string make_frame(std::string_view body) {
  const auto prefix = encode_frame_len(body.size());
  std::string out;
  out.reserve(4 + body.size());
  out.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out.append(body);
  return out;
}

}  // namespace vt
