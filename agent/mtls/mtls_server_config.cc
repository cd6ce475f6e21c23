/*
 * Builds the TLS context of the phones' listener and replaces the library's chain check with a
 * lookup among the pinned certificates. The setup runs once; afterwards each full handshake calls
 * verify_with_pins, which asks the verifier and leaves the reason for a refusal in the handshake's
 * VerifyNote. The context keeps a raw pointer to the verifier in the same TlsServer, so that
 * object must outlive its handshakes.
 */
#include "agent/mtls/mtls_server_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <system_error>
#include <utility>

namespace vt {
namespace {

// Reports the oldest queued error of this thread and drops the rest, so they cannot turn up in a
// later message.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// The TLS library's certificate check, replaced by the pin check.
int verify_with_pins(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const VerifyPinnedCert*>(arg);
  Status verified = verifier->verify_client_cert(der_of(X509_STORE_CTX_get0_cert(store)));
  if (verified.ok()) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    // Without a note the handshake is still refused; only the reason is lost.
    if (auto* note = static_cast<VerifyNote*>(SSL_get_ex_data(ssl, verify_note_index()))) {
      note->failure = verified.error().message();
    }
  }
  return 0;
}

Status install_cert_and_key(SSL_CTX* ctx, const PairingManager& pairing) {
  const std::vector<uint8_t>& cert_der = pairing.cert_der();
  const std::vector<uint8_t>& key_der = pairing.key_der();
  // The d2i calls advance the pointer they are given, so they get a copy.
  const unsigned char* p = cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (cert == nullptr) return Error("install server certificate and key: " + openssl_error_text());
  // The context takes its own reference, so ours is freed on success and failure alike.
  const int cert_ok = SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  if (cert_ok != 1) return Error("install server certificate and key: " + openssl_error_text());

  p = key_der.data();
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size()));
  EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return Error("install server certificate and key: " + openssl_error_text());
  const int key_ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (key_ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error("install server certificate and key: " + openssl_error_text());
  }
  return ok_status();
}

}  // namespace

// The slot is reserved once per process, on the first call; negative when that failed.
int verify_note_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::vector<uint8_t> der_of(X509* cert) {
  if (cert == nullptr) return {};
  // The first call only measures; the second writes and moves p.
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  if (i2d_X509(cert, &p) != len) return {};
  return der;
}

Result<std::shared_ptr<TlsServer>> build_mtls_server_config(
    std::shared_ptr<PairingManager> pairing) {
  if (verify_note_index() < 0) return Error("reserve TLS verify slot: " + openssl_error_text());
  std::shared_ptr<TlsServer> server;
  try {
    server = std::make_shared<TlsServer>(std::move(pairing));
  } catch (const std::system_error& e) {
    return Error(std::string("create TLS context: ") + e.what());
  }
  SSL_CTX* ctx = server->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Error("set TLS protocol versions: " + openssl_error_text());
  }
  // No resumption: a resumed handshake skips the client-certificate check,
  // which would let a phone removed since then back in.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // SSL_OP_NO_TICKET alone still leaves TLS 1.3 sending stateful tickets; a count of 0 stops those
  // too.
  SSL_CTX_set_num_tickets(ctx, 0);
  // Without the second flag a client that sends no certificate would get through, as the callback
  // would not run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_pins, &server->verifier);
  VT_TRY(install_cert_and_key(ctx, *server->verifier.pairing()));
  return server;
}

}  // namespace vt
