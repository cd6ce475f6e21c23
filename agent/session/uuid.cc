/*
 * Turns 16 random bytes into the 36-character text of a version 4 UUID.
 */
#include "agent/session/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vt {

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a random source no identifier is safe to hand out.
    throw std::runtime_error("random source unavailable");
  }
  // The high nibble becomes 4, so 0xAB turns into 0x4B; in byte 8 the top two bits become 10, so
  // 0xFF turns into 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace vt
