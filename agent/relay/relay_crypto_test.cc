// Known-answer vectors for the relay signature and seal, and the Base64
// encoding that carries them.
#include "agent/relay/relay_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "0700" gives 07 00. The bound i + 1 < size leaves out an unpaired
// last digit, and std::stoi throws on a pair without hex digits.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(RelayHmac, KnownAnswers) {
  // RFC 4231 test case 2, and the empty key with the empty message.
  EXPECT_EQ(relay_hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(relay_hmac_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(RelayHmac, KeysWithTheSecretTextNotItsDecodedBytes) {
  const std::string secret = "q7Ho1i6p1SH5a4pPq7d7We1b8sD2x0jGfX2fOh9s1uK=";
  const std::string decoded(32, 'x');
  EXPECT_NE(relay_hmac_hex(secret, "{}"), relay_hmac_hex(decoded, "{}"));
  // The digest is 32 bytes whatever the key's length, hence 64 digits even for this 44-character
  // key.
  EXPECT_EQ(relay_hmac_hex(secret, "{}").size(), 64u);
}

TEST(RelaySeal, Rfc8439AeadVector) {
  // RFC 8439 section 2.8.2.
  Bytes key;
  // Both ends are included, which makes exactly the 32 bytes the seal demands.
  for (int b = 0x80; b <= 0x9f; ++b) key.push_back(static_cast<uint8_t>(b));
  const Bytes nonce = from_hex("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const Bytes expected = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
      "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  auto sealed = chacha20_poly1305_seal(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  // The 114 plaintext bytes give 114 of ciphertext, and the 16-byte tag, from 1ae10b59 on, follows
  // them: 130 in all.
  EXPECT_EQ(*sealed, expected);
}

TEST(RelaySeal, EmptyPlaintextIsTheTagAlone) {
  const Bytes key(32, 7), nonce(12, 1);
  auto sealed = chacha20_poly1305_seal(key, nonce, {});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 16u);
  // Base64 turns 15 bytes into 20 characters and pads the one left over to four more: 24.
  EXPECT_EQ(base64_encode(*sealed).size(), 24u);
}

// Key lengths one below and one above 32 show that the check is for equality, not a minimum. The
// 8-byte nonce is the length of the original ChaCha20, which the RFC 8439 form does not take.
TEST(RelaySeal, RefusesWrongKeyAndNonceLengths) {
  const Bytes msg = bytes("x");
  EXPECT_FALSE(chacha20_poly1305_seal(Bytes(31, 0), Bytes(12, 0), msg).ok());
  EXPECT_FALSE(chacha20_poly1305_seal(Bytes(33, 0), Bytes(12, 0), msg).ok());
  EXPECT_FALSE(chacha20_poly1305_seal(Bytes(32, 0), Bytes(8, 0), msg).ok());
}

TEST(RelayRandom, FreshBytesEachCall) {
  auto a = random_bytes(12), b = random_bytes(12);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 12u);
  // Two honest 12-byte draws match with a chance of 1 in 2^96, so equality here means a broken
  // source. Freshness matters because a nonce must not repeat under one key.
  EXPECT_NE(*a, *b);
}

TEST(Wipe, ZeroesTheBytes) {
  Bytes key(32, 0xAB);
  wipe(key);
  EXPECT_EQ(key, Bytes(32, 0));
}

}  // namespace
}  // namespace vt
