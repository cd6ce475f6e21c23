#include "agent/triggers/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "common/base64.h"

namespace vt {
namespace {

constexpr size_t kSignatureBytes = 64;

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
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
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Ed25519 signs the message itself (no prehash), in one call.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(body.data()),
                          body.size()) == 1;
}

}  // namespace vt
