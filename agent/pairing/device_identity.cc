/*
 * Creates and checks the P-256 key and X.509 certificate that identify a device, using OpenSSL and
 * passing both around as DER bytes. decode_pkcs8 is the gate for private keys: checking,
 * certificate building and key matching go through it, so they agree on which keys count as valid.
 * OpenSSL objects sit in owning pointers, and ssl_reason turns failures into text while emptying
 * the error queue, so that an old entry is not blamed for a later failure.
 */
#include "agent/pairing/device_identity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

namespace vt::identity {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using AsnTimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The OpenSSL error queue's oldest entry, or `fallback`; the queue is left
// empty.
std::string ssl_reason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<PkeyPtr> decode_pkcs8(const Bytes& pkcs8) {
  const unsigned char* p = pkcs8.data();
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
  // d2i moves p past what it parsed, so p short of the end means trailing bytes, which are
  // refused. If the parse itself queued no error, ssl_reason gives the fallback text.
  if (!info || p != pkcs8.data() + pkcs8.size()) {
    return Error(ssl_reason("not a PKCS#8 private key"));
  }
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Error(ssl_reason("unreadable PKCS#8 private key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return Error("not an EC key");
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len) != 1 ||
      std::string(group, len) != "prime256v1") {
    ERR_clear_error();
    return Error("not a P-256 key");
  }
  return key;
}

Result<Bytes> to_pkcs8(EVP_PKEY* key) {
  P8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return Error(ssl_reason("cannot encode the key as PKCS#8"));
  // A null der makes i2d allocate the buffer; the caller owns it, hence the copy and OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (n <= 0) return Error(ssl_reason("cannot encode the key as PKCS#8"));
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Status set_time(ASN1_TIME* t, const char* text) {
  // Picks UTCTime for 1975 and GeneralizedTime for 4096, as X.509 requires.
  if (ASN1_TIME_set_string_X509(t, text) != 1) return Error(ssl_reason("bad validity time"));
  return ok_status();
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failing is not something to go on from.
    std::abort();
  }
  // Bytes 6 and 8 carry the version and variant bits: 0xB7 becomes 0x47 and 0xF3 becomes 0xB3, so
  // the third group starts with 4 and the fourth with 8, 9, a or b. The other 122 bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

Result<Bytes> generate_p256_pkcs8() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error(ssl_reason("key generation failed")).context("P-256 key generation");
  return to_pkcs8(key.get());
}

Status check_p256_pkcs8(const Bytes& pkcs8) {
  auto key = decode_pkcs8(pkcs8);
  if (!key.ok()) return key.error();
  return ok_status();
}

Status check_stored_p256_pkcs8(const Bytes& pkcs8) {
  Status checked = check_p256_pkcs8(pkcs8);
  if (checked.ok()) return checked;
  return Error("decode stored P-256 PKCS8: " + checked.error().message());
}

Result<Bytes> build_self_signed_cert(const Bytes& pkcs8, const std::string& name) {
  // The subject alternative name is an IA5String, which holds only 7-bit characters. The cast
  // matters where char is signed: the UTF-8 byte 0xC3 would otherwise compare as negative and
  // pass.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return Error("invalid DNS name " + name).context("certificate parameters");
    }
  }
  auto key = decode_pkcs8(pkcs8);
  if (!key.ok()) return key.error().context("certificate parameters");

  auto fail = [](const char* what) { return Error(ssl_reason(what)).context("self-signing"); };
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("X509_new");

  // A random positive 152-bit serial number.
  unsigned char serial[19];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("serial number");
  // With the top bit clear, DER adds no leading zero byte, so the serial stays within the 20 bytes
  // X.509 allows.
  serial[0] &= 0x7F;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return fail("serial number");
  }

  // The subject belongs to the certificate and is filled in place. It must be complete before
  // X509_set_issuer_name copies it, or issuer and subject would differ. OpenSSL takes 1 to 64
  // characters for CN, so an empty or longer name fails here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(name.c_str());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("VellumTide"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return fail("subject name");
  }

  if (Status s = set_time(X509_getm_notBefore(cert.get()), "19750101000000Z"); !s.ok()) {
    return s.error().context("self-signing");
  }
  if (Status s = set_time(X509_getm_notAfter(cert.get()), "40960101000000Z"); !s.ok()) {
    return s.error().context("self-signing");
  }
  if (X509_set_pubkey(cert.get(), key->get()) != 1) return fail("public key");

  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !dns || !ia5 ||
      ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    return fail("subject alternative name");
  }
  // Ownership moves in steps: dns takes ia5 here, then names takes dns if the push succeeds.
  // Before this line both are freed separately; after it, freeing dns frees ia5 too.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), dns) == 0) {
    GENERAL_NAME_free(dns);
    return fail("subject alternative name");
  }
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
      1) {
    return fail("subject alternative name");
  }

  // The signature covers the fields set above, so signing comes last; a later change would make it
  // invalid.
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) return fail("signature");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return fail("DER encoding");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

bool cert_matches_key(const Bytes& cert_der, const Bytes& pkcs8) {
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  auto key = decode_pkcs8(pkcs8);
  // The tests run left to right, so neither object is used before it is known to exist. Trailing
  // bytes after the certificate count as a mismatch.
  const bool ok = cert && p == cert_der.data() + cert_der.size() && key.ok() &&
                  X509_check_private_key(cert.get(), key->get()) == 1;
  // The caller gets only a bool, so queued errors are dropped here rather than left for a later
  // ssl_reason.
  ERR_clear_error();
  return ok;
}

}  // namespace vt::identity
