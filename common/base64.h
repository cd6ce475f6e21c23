// Standard Base64 (RFC 4648 alphabet "A-Za-z0-9+/").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// With "=" padding to a multiple of four characters.
std::string base64_encode(std::span<const uint8_t> bytes);
// Without padding.
std::string base64_encode_unpadded(std::span<const uint8_t> bytes);

// Strict decoding of the padded form: a multiple of four characters, only
// alphabet characters, "=" only as the last one or two, and the unused low
// bits of the last character zero (so every byte string has exactly one
// accepted text). None otherwise.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace vt
