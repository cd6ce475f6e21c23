// The TLS settings of the phones' listener: TLS 1.3 and 1.2, the Mac's own
// certificate and key, a mandatory client certificate checked by
// VerifyPinnedCert in place of the TLS library's chain check, and no session
// resumption.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/ssl/context.hpp>

#include "agent/mtls/verify_pinned_cert.h"
#include "agent/pairing/pairing_manager.h"
#include "common/error.h"

namespace vt {

// Where the verifier leaves its reason for one handshake (the TLS library
// reports only a generic alert): the handshake's SSL object points here
// through its slot verify_note_index().
struct VerifyNote {
  std::string failure;
};

// The SSL ex_data slot of our own that holds a handshake's VerifyNote. The
// app-data slot is not ours: the TLS stream keeps its own verify callback
// there and deletes whatever it finds when the stream is destroyed.
int verify_note_index();

// The server's TLS settings and the verifier they point to.
struct TlsServer {
  explicit TlsServer(std::shared_ptr<PairingManager> pairing)
      : verifier(std::move(pairing)), ctx(asio::ssl::context::tls_server) {}
  VerifyPinnedCert verifier;
  asio::ssl::context ctx;
};

// Fails with a text naming the step ("install server certificate and key:
// ...").
Result<std::shared_ptr<TlsServer>> build_mtls_server_config(
    std::shared_ptr<PairingManager> pairing);

// The DER of a certificate, or empty.
std::vector<uint8_t> der_of(X509* cert);

}  // namespace vt
