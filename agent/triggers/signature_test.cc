/*
 * Tests the strict decoder with a table of texts, then the signature check with keys and
 * signatures made by TestSigner. The signature tests start from a valid signature and change one
 * thing at a time: the body, the key, the signature's bytes or its Base64 spelling.
 */
#include "agent/triggers/signature.h"

#include <gtest/gtest.h>

#include "agent/triggers/test_signer.h"

namespace vt {
namespace {

using testing::TestSigner;

TEST(Base64Test, OnlyTheCanonicalPaddedForm) {
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zg", std::nullopt},        // padding missing
      {"Zg=", std::nullopt},       // padding short
      {"Zh==", std::nullopt},      // unused bits set
      {"Zm9=", std::nullopt},      // unused bits set
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"Zm 9v", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
  };
  // Comparing optionals keeps the two outcomes apart: "" must give an empty string, not none.
  for (const auto& c : cases) EXPECT_EQ(decode_base64_strict(c.text), c.bytes) << c.text;
}

// GoogleTest builds a new fixture for each test, so a signer is never shared between tests.
class SignatureTest : public ::testing::Test {
 protected:
  TestSigner signer;
  const std::string body = R"({"version":3,"triggers":[]})";
};

TEST_F(SignatureTest, ValidOnlyForTheExactBytesAndKey) {
  const std::string sig = signer.sign_base64(body);
  EXPECT_TRUE(verify_trigger_list_signature(body, sig, signer.public_key()));

  std::string altered = body;
  // Turns the "v" of "version" into "w": one bit differs, and the text is still valid JSON.
  altered[2] ^= 0x01;
  EXPECT_FALSE(verify_trigger_list_signature(altered, sig, signer.public_key()));
  EXPECT_FALSE(verify_trigger_list_signature(body + "\n", sig, signer.public_key()));
  EXPECT_FALSE(verify_trigger_list_signature(body.substr(1), sig, signer.public_key()));
  EXPECT_FALSE(verify_trigger_list_signature(body, sig, TestSigner().public_key()));
}

TEST_F(SignatureTest, AlteredOrMalformedSignaturesFail) {
  const std::string raw = signer.sign(body);
  std::string flipped = raw;
  // Still 64 bytes once decoded, so the length check passes and the Ed25519 check has to refuse
  // it.
  flipped[10] ^= 0x40;
  std::string unpadded = TestSigner::base64(raw);
  while (unpadded.back() == '=') unpadded.pop_back();
  // 64 bytes end in "X==": X is one of A, Q, g, w (its low 4 bits are
  // spare); the next letter sets a spare bit.
  std::string unused_bits = TestSigner::base64(raw);
  // The text has 88 characters, so this is index 85, the last letter before "==". A becomes B, Q
  // becomes R, g becomes h and w becomes x, all of them still Base64 letters.
  unused_bits[unused_bits.size() - 3] += 1;

  // The 63-byte and 65-byte signatures are canonical Base64 and fail on their length alone.
  const std::string cases[] = {
      TestSigner::base64(flipped),
      unpadded,
      unused_bits,
      TestSigner::base64(raw.substr(0, 63)),
      TestSigner::base64(raw + "x"),
      "",
      "not base64 at all",
  };
  for (const std::string& sig : cases) {
    EXPECT_FALSE(verify_trigger_list_signature(body, sig, signer.public_key())) << sig;
  }
  // The untouched signature, for contrast.
  EXPECT_TRUE(verify_trigger_list_signature(body, TestSigner::base64(raw), signer.public_key()));
}

TEST_F(SignatureTest, EmptyBodyCanBeSigned) {
  // Ed25519 can sign a message of length zero, so an empty body gets no special treatment.
  EXPECT_TRUE(verify_trigger_list_signature("", signer.sign_base64(""), signer.public_key()));
}

}  // namespace
}  // namespace vt
