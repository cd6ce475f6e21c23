// One-connection servers on 127.0.0.1 (ephemeral port) for HTTP client
// tests: a web server with a canned reply, plain or TLS, and a CONNECT
// proxy. Each records what it received.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>

namespace vt::http::testing {

class LoopbackListener {
 public:
  LoopbackListener();
  virtual ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Waits for the one connection to be served; what the peer sent (empty
  // when nobody connected).
  std::string received();

 protected:
  // Starts serving; derived classes call it last in their constructor.
  void start();
  // Ends a stall or a wait for a connection and joins the thread; derived
  // destructors call it first, since the thread uses their members.
  void stop();
  // Serves the accepted connection `fd`, appending what it reads to
  // `received_`; the caller closes `fd`.
  virtual void serve(int fd) = 0;
  // Holds the connection open until the listener is destroyed.
  void stall() const;

  std::string received_;

 private:
  void run();

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  bool joined_ = false;
};

// Reads one request (headers, and a body by Content-Length), then writes
// `reply`; with `tls`, after a TLS handshake with that server context.
class WebServer : public LoopbackListener {
 public:
  enum class Stall { kNever, kBeforeReply, kAfterReply };
  explicit WebServer(std::string reply, Stall stall = Stall::kNever, SSL_CTX* tls = nullptr);
  ~WebServer() override;

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // After the connection was served: the server name the TLS client sent
  // (empty when none).
  std::string sni();

 private:
  void serve(int fd) override;

  std::string reply_;
  std::string sni_;
  Stall stall_;
  SSL_CTX* tls_;
};

// An HTTP CONNECT proxy for one tunnel to a port on 127.0.0.1; with a
// `refusal`, answers that instead.
class ConnectProxy : public LoopbackListener {
 public:
  explicit ConnectProxy(std::string refusal = "");
  ~ConnectProxy() override;

 private:
  void serve(int fd) override;

  std::string refusal_;
};

}  // namespace vt::http::testing
