// The cryptography of relay requests: the HMAC signature header, the
// ChaCha20-Poly1305 seal of a push and the encodings that carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/error.h"

namespace vt {

// Key and nonce lengths of the seal.
inline constexpr size_t RELAY_KEY_LEN = 32;
inline constexpr size_t RELAY_NONCE_LEN = 12;
inline constexpr size_t RELAY_TAG_LEN = 16;

// HMAC-SHA256 of `message` under `key` (any length, empty included) as 64
// lower-case hex digits. The relay secret keys it as the text's own bytes.
std::string relay_hmac_hex(std::string_view key, std::string_view message);

// ChaCha20-Poly1305 (RFC 8439): the ciphertext followed by the 16-byte tag.
// Fails when the key is not 32 bytes, the nonce not 12 bytes, or the
// library refuses.
Result<std::vector<uint8_t>> chacha20_poly1305_seal(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> plaintext,
                                                    std::span<const uint8_t> aad = {});

// `n` bytes from the system's cryptographic random source.
Result<std::vector<uint8_t>> random_bytes(size_t n);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(std::vector<uint8_t>& bytes);

}  // namespace vt
