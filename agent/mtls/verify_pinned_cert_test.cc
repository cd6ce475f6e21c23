/*
 * Checks the pinned-certificate test against a real PairingManager whose keychain lives in memory.
 * Each test builds its verifier first and changes the manager's pins afterwards, so an answer that
 * follows the change can only come from the list as it stands at the call. The certificates are
 * generated on the spot instead of being read from fixtures.
 */
#include "agent/mtls/verify_pinned_cert.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/pairing/device_identity.h"
#include "agent/session/testing/memory_keychain.h"
#include "common/log.h"

namespace vt {
namespace {

// A real certificate, as a phone would present it.
std::vector<uint8_t> phone_cert(const std::string& name) {
  // A new key on each call makes the certificates of two phones differ in more than the name.
  auto key = identity::generate_p256_pkcs8();
  EXPECT_TRUE(key.ok());
  auto cert = identity::build_self_signed_cert(*key, name);
  EXPECT_TRUE(cert.ok());
  return *cert;
}

class VerifyPinnedCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_output_for_test([](const std::string&) {});
    auto loaded = PairingManager::load_device_identity(store_);
    // A fatal failure leaves SetUp here, before the empty result would be dereferenced below.
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain();
    pairing_ = *loaded;
  }
  void TearDown() override { log::set_output_for_test({}); }

  std::shared_ptr<testing::MemoryKeychainStore> store_ =
      std::make_shared<testing::MemoryKeychainStore>();
  std::shared_ptr<PairingManager> pairing_;
};

TEST_F(VerifyPinnedCertTest, AcceptsOnlyPinnedCertificatesReadLive) {
  VerifyPinnedCert verifier(pairing_);
  const std::vector<uint8_t> a = phone_cert("phone-a");
  const std::vector<uint8_t> b = phone_cert("phone-b");

  Status refused = verifier.verify_client_cert(a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "client cert not in pinned peer list");

  // Pinned after the verifier was made: accepted from then on.
  ASSERT_TRUE(pairing_->add_peer_cert("phone-a", a).ok());
  ASSERT_TRUE(pairing_->add_peer_cert("phone-b", b).ok());
  EXPECT_TRUE(verifier.verify_client_cert(a).ok());
  // Looking up the second pin shows that the search goes past the first record.
  EXPECT_EQ(verifier.pinned_device(b), std::optional<std::string>("phone-b"));

  // Removed: refused at once; the other phone is unaffected.
  ASSERT_TRUE(pairing_->remove_peer_cert("phone-a").ok());
  EXPECT_FALSE(verifier.verify_client_cert(a).ok());
  EXPECT_EQ(verifier.pinned_device(a), std::nullopt);
  EXPECT_TRUE(verifier.verify_client_cert(b).ok());
}

TEST_F(VerifyPinnedCertTest, ComparesWholeCertificatesByteForByte) {
  VerifyPinnedCert verifier(pairing_);
  const std::vector<uint8_t> a = phone_cert("phone-a");
  ASSERT_TRUE(pairing_->add_peer_cert("phone-a", a).ok());

  std::vector<uint8_t> altered = a;
  // Flipping one bit of the last byte keeps the length, while the copy below loses that byte.
  // Together with the empty input, this covers a comparison that looks at a prefix or at the
  // length alone.
  altered.back() ^= 1;
  std::vector<uint8_t> truncated(a.begin(), a.end() - 1);
  for (const auto& presented : {altered, truncated, std::vector<uint8_t>{}}) {
    EXPECT_FALSE(verifier.verify_client_cert(presented).ok());
  }
  // The Mac's own certificate is not a phone's.
  EXPECT_FALSE(verifier.verify_client_cert(pairing_->cert_der()).ok());
  EXPECT_EQ(verifier.debug_text(), "VerifyPinnedCert { peers: <read live from PairingManager> }");
}

}  // namespace
}  // namespace vt
