/*
 * Wraps the OpenSSL calls the relay path needs: signing a body, sealing a payload, drawing random
 * bytes and clearing a key. Sealing and random bytes report failure through Result, with text
 * taken from OpenSSL's error queue by openssl_error. A sealed message is the ciphertext followed
 * directly by its tag, while the nonce is left for the caller to send. Nothing is kept between
 * calls.
 */
#include "agent/relay/relay_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace vt {

namespace {

// Takes the oldest queued error as the cause, then empties the queue so that a later failure
// cannot report a leftover one.
Error openssl_error(const char* step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(step) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(step) + " failed: " + buf);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string relay_hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // A zero-length key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_ptr =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* msg_ptr =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  // HMAC-SHA256 cannot fail for in-memory input; an empty result would show
  // as a signature the relay refuses.
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), msg_ptr, message.size(), mac,
           &mac_len) == nullptr) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase digits, high half first: 0xA7 gives "a7", and the 32-byte MAC
  // gives 64 characters.
  out.reserve(mac_len * 2);
  for (unsigned int i = 0; i < mac_len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0F]);
  }
  return out;
}

Result<std::vector<uint8_t>> chacha20_poly1305_seal(std::span<const uint8_t> key,
                                                    std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> plaintext,
                                                    std::span<const uint8_t> aad) {
  if (key.size() != RELAY_KEY_LEN) return Error("key must be 32 bytes");
  if (nonce.size() != RELAY_NONCE_LEN) return Error("nonce must be 12 bytes");
  // OpenSSL takes lengths as int. Subtracting the tag length keeps the whole output, not just the
  // plaintext, within that range.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - RELAY_TAG_LEN ||
      aad.size() > static_cast<size_t>(INT_MAX)) {
    return Error("message too long");
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return openssl_error("EVP_CIPHER_CTX_new");
  // The order matters: choose the cipher, set the nonce length, and only then load key and nonce.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return openssl_error("cipher set-up");
  }

  int len = 0;
  // A null output pointer marks the input as associated data, which must go in before any
  // plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return openssl_error("associated data");
  }
  // Room for both parts: 3 plaintext bytes give 19 bytes of output.
  std::vector<uint8_t> out(plaintext.size() + RELAY_TAG_LEN);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return openssl_error("encryption");
    }
    written = len;
  }
  // The tag can be read only after this call has finished the computation.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    return openssl_error("encryption");
  }
  written += len;
  if (static_cast<size_t>(written) != plaintext.size()) return Error("encryption: short output");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(RELAY_TAG_LEN),
                          out.data() + written) != 1) {
    return openssl_error("tag");
  }
  return out;
}

Result<std::vector<uint8_t>> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > static_cast<size_t>(INT_MAX)) return Error("random_bytes: too many bytes");
  // Zero bytes is a valid request and returns an empty vector.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return openssl_error("RAND_bytes");
  }
  return out;
}

void wipe(std::vector<uint8_t>& bytes) {
  // OPENSSL_cleanse is used because a plain memset before destruction may be optimised away. The
  // vector keeps its size.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vt
