// Pairing offers: one-time keys that a phone proves within a minute.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

#include "agent/pairing/pairing_manager.h"
#include "common/base64.h"

namespace vt {
namespace {

// The 16 bytes of a hyphenated UUID text (either case), or none.
std::optional<std::array<uint8_t, 16>> uuid_bytes(std::string_view text) {
  // The length check also keeps text[i + 1] in bounds. The groups hold 8, 4, 4, 4 and 12 digits,
  // all even, so a pair never straddles a hyphen and the last one sits at 34 and 35. The 32 digits
  // fill exactly the 16 bytes of `out`.
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

Psk::~Psk() {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

void prune_expired_offers(std::vector<PendingOffer>& offers, int64_t now_ms) {
  // Saturating: a clock far in the past or future must not wrap the age.
  std::erase_if(offers, [now_ms](const PendingOffer& o) {
    int64_t age = 0;
    // On overflow `age` is meaningless and only the order of the two times counts. With now_ms at
    // 1000000 and created_ms at INT64_MIN the offer is older, so it goes; with now_ms at INT64_MIN
    // and a positive created_ms it is dated in the future, so it stays.
    if (__builtin_sub_overflow(now_ms, o.created_ms, &age)) return o.created_ms < now_ms;
    return age >= kOfferLifeMs;
  });
}

std::string pairing_offer_text(const PairingOffer& offer) {
  std::string text = "v2|" + base64_encode(offer.psk.bytes) + "|";
  if (auto uuid = uuid_bytes(offer.mac_uuid)) text += base64_encode_unpadded(*uuid);
  return text;
}

void PairingManager::prune_pending(int64_t now_ms, SteadyTime steady_now) {
  // An offer has to pass both clocks, so whichever reaches kOfferLifeMs first ends it.
  prune_expired_offers(pending_, now_ms);
  std::erase_if(pending_, [steady_now](const PendingOffer& o) {
    return steady_now - o.created_steady >= std::chrono::milliseconds(kOfferLifeMs);
  });
}

PairingOffer PairingManager::create_pairing_offer() {
  PairingOffer offer;
  offer.mac_uuid = mac_uuid_;
  if (RAND_bytes(offer.psk.bytes.data(), static_cast<int>(offer.psk.bytes.size())) != 1) {
    // Without the system's random source no secret can be made at all.
    std::abort();
  }
  const int64_t now = now_unix_ms();
  const SteadyTime steady = clock_->steady_now();
  std::lock_guard<std::mutex> g(pending_mu_);
  prune_pending(now, steady);
  pending_.push_back({offer.psk, now, steady});
  return offer;
}

std::optional<Psk> PairingManager::match_pending_psk(const std::vector<uint8_t>& message,
                                                     const std::vector<uint8_t>& tag) {
  const int64_t now = now_unix_ms();
  const SteadyTime steady = clock_->steady_now();
  std::lock_guard<std::mutex> g(pending_mu_);
  prune_pending(now, steady);
  // Comes after the pruning, so even a tag of the wrong length clears dead offers. CRYPTO_memcmp
  // below reads 32 bytes of `tag` and relies on this check.
  if (tag.size() != 32) return std::nullopt;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // A Psk serves as the buffer so that its destructor wipes the computed tag on every pass.
    Psk mac;
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), it->psk.bytes.data(), static_cast<int>(it->psk.bytes.size()),
             message.data(), message.size(), mac.bytes.data(), &mac_len) == nullptr ||
        mac_len != mac.bytes.size()) {
      continue;
    }
    if (CRYPTO_memcmp(mac.bytes.data(), tag.data(), mac.bytes.size()) == 0) {
      // Copied first, since erase destroys the element. The lock is held from the search to the
      // erase, so two callers cannot both use up the same offer.
      Psk psk = it->psk;
      pending_.erase(it);
      return psk;
    }
  }
  return std::nullopt;
}

// Does not prune, so expired offers count until the next create or match.
size_t PairingManager::pending_count() const {
  std::lock_guard<std::mutex> g(pending_mu_);
  return pending_.size();
}

}  // namespace vt
