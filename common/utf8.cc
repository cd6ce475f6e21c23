/*
 * Decodes one UTF-8 sequence, and checks a whole text by stepping over sequence after sequence.
 * The lead byte fixes the length, its payload bits and the smallest code point that length may
 * carry.
 */
#include "common/utf8.h"

#include <cstdint>

namespace vt {

std::optional<std::pair<char32_t, size_t>> decode_utf8_at(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return std::pair<char32_t, size_t>{b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the loop, which would otherwise read past the view.
  if (text.size() - pos < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so it fails as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, len};
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_utf8_at(text, i);
    if (!decoded) return false;
    i += decoded->second;
  }
  return true;
}

}  // namespace vt
