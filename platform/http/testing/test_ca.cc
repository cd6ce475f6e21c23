/*
 * Builds a throwaway certificate authority in memory and signs server certificates with it for TLS
 * tests. The constructor makes the authority's key and self-signed certificate, and each server
 * context then gets a new key and a certificate signed by that authority. Both kinds start in
 * make_cert(), take their extensions from add_ext() and are signed last, because the signature
 * covers everything set before it.
 */
#include "platform/http/testing/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace vt::http::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  // Any OpenSSL failure ends the process here, so the code after a check can use its result
  // without an error path.
  if (!ok) die(what);
}

// `cert` must already hold its public key and `issuer` its own key identifier, since values such
// as "hash" and "keyid" are worked out from them through the context.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, value);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `key`, valid from an hour ago for a day,
// issued by `issuer` (itself when null).
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr && X509_set_version(cert, X509_VERSION_3) == 1, "X509_new");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 86400) != nullptr,
        "validity");
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1,
        "subject");
  // The issuer name is copied, so for a self-issued certificate the subject has to be filled in
  // first.
  check(X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
        "issuer");
  check(X509_set_pubkey(cert, key) == 1, "public key");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // The authority's own certificate has serial 1, so issued ones count from 2. It is mutable
  // because server_context() is const.
  mutable long next_serial = 2;
};

TestCa::TestCa(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  check(impl_->key != nullptr, "key");
  impl_->cert = make_cert(impl_->key, name.c_str(), nullptr, 1);
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The "keyid" extension of each server certificate is copied from this identifier.
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "CA signature");
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

std::string TestCa::cert_pem() const {
  return to_pem(impl_->cert);
}

std::string TestCa::hashed_name() const {
  char buf[16];
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. The suffix 0 marks the
  // first certificate with that hash.
  std::snprintf(buf, sizeof buf, "%08lx.0", X509_subject_name_hash(impl_->cert));
  return buf;
}

SslCtxPtr TestCa::server_context(const std::vector<std::string>& alt_names,
                                 const std::string& common_name) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "server key");
  X509* cert = make_cert(key, common_name.c_str(), impl_->cert, impl_->next_serial++);
  std::string names;
  for (const std::string& n : alt_names) names += (names.empty() ? "" : ",") + n;
  add_ext(cert, impl_->cert, NID_basic_constraints, "CA:FALSE");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  if (!names.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, names.c_str());
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "server signature");

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  check(ctx != nullptr && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) == 1,
        "server context");
  // The context holds its own references to both, so only the local ones are dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace vt::http::testing
