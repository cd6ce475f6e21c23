/*
 * Decodes the signature's Base64 text strictly, then checks the bytes against the body with
 * OpenSSL's Ed25519. Refused text, a wrong length and an OpenSSL failure all end in the same
 * false, and the OpenSSL objects are freed on every return path by their unique_ptr.
 */
#include "agent/triggers/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace vt {
namespace {

constexpr size_t kSignatureBytes = 64;
// Keeps every length within the int that OpenSSL's Base64 calls take.
constexpr size_t kMaxBase64Chars = 1 << 20;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > kMaxBase64Chars) return std::nullopt;
  size_t padding = 0;
  // Counts two "=" at most. A third, as in "Z===", stays in the part checked below and is refused
  // there.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // Must come before EVP_DecodeBlock, which by itself skips white space around the text.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::string();

  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "Zg==" gives 3 bytes, and dropping 2 leaves "f".
  out.resize(out.size() - padding);

  // Only the one canonical spelling is accepted: encoding the bytes again
  // must give the text back (this refuses set unused bits).
  std::vector<unsigned char> again(text.size() + 1);
  // "Zh==" also decodes to "f" but encodes back as "Zg==", so it is refused. The buffer's extra
  // byte is for the NUL that EVP_EncodeBlock appends.
  const int m = EVP_EncodeBlock(again.data(), out.data(), static_cast<int>(out.size()));
  if (m < 0 || std::string_view(reinterpret_cast<const char*>(again.data()),
                                static_cast<size_t>(m)) != text) {
    return std::nullopt;
  }
  return std::string(out.begin(), out.end());
}

bool verify_trigger_list_signature(std::string_view body, std::string_view signature_text,
                                   const SiteKey& key) {
  const auto signature = decode_base64_strict(signature_text);
  if (!signature || signature->size() != kSignatureBytes) return false;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL reports success as 1; zero and negative results both count as failure.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Ed25519 signs the message itself (no prehash), in one call.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(body.data()),
                          body.size()) == 1;
}

}  // namespace vt
