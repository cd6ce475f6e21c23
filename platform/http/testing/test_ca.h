// A certificate authority made at run time for TLS tests: nothing secret is
// ever written into the source tree.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace vt::http::testing {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

class TestCa {
 public:
  // A fresh P-256 authority with this common name. Aborts the test on an
  // OpenSSL failure.
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The authority's certificate, PEM.
  std::string cert_pem() const;
  // The file name OpenSSL looks it up by in a hashed directory ("1a2b3c4d.0").
  std::string hashed_name() const;
  // A TLS server context whose certificate (issued now) names these
  // subject alternative names, e.g. {"DNS:localhost", "IP:127.0.0.1"}
  // (none: no subjectAltName at all), with this common name.
  SslCtxPtr server_context(const std::vector<std::string>& alt_names,
                           const std::string& common_name = "test server") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::http::testing
