// Tests only: an Ed25519 key pair made at run time, standing in for the web
// site's signing key, so that no private key is ever kept in the tree.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/triggers/site.h"

namespace vt::testing {

class TestSigner {
 public:
  TestSigner() : key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
      throw std::runtime_error("cannot make an Ed25519 key");
    }
    key_.reset(made);
  }

  SiteKey public_key() const {
    SiteKey out{};
    size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != out.size()) {
      throw std::runtime_error("cannot read the public key");
    }
    return out;
  }

  // The 64 raw signature bytes over `body`.
  std::string sign(std::string_view body) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1) {
      throw std::runtime_error("cannot sign");
    }
    return sig;
  }

  // The signature file's text: standard Base64 with padding.
  std::string sign_base64(std::string_view body) const { return base64(sign(body)); }

  static std::string base64(std::string_view bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace vt::testing
