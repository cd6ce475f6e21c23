#include "platform/http/testing/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>

namespace vt::http::testing {

namespace {

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a request head and its Content-Length body through `read`.
void read_request(std::string& out, const std::function<long(char*, std::size_t)>& read) {
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || out.size() < want) {
    if (want == std::string::npos) {
      const std::size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t cl = out.find("Content-Length: ");
        const std::size_t body =
            cl == std::string::npos || cl > end ? 0 : std::stoul(out.substr(cl + 16));
        want = end + 4 + body;
        continue;
      }
    }
    const long n = read(buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

LoopbackListener::LoopbackListener() {
  // A client that hangs up must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd_, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  stop();
  ::close(fd_);
}

void LoopbackListener::stop() {
  done_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  joined_ = true;
}

void LoopbackListener::start() {
  thread_ = std::thread([this] { run(); });
}

void LoopbackListener::run() {
  const int conn = ::accept(fd_, nullptr, nullptr);
  if (conn < 0) return;
  serve(conn);
  ::close(conn);
}

std::string LoopbackListener::received() {
  if (!joined_) {
    // The caller asks once its request returned: a connection that is not
    // there yet never comes.
    ::shutdown(fd_, SHUT_RD);
    thread_.join();
    joined_ = true;
  }
  return received_;
}

void LoopbackListener::stall() const {
  while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

WebServer::WebServer(std::string reply, Stall stall, SSL_CTX* tls)
    : reply_(std::move(reply)), stall_(stall), tls_(tls) {
  start();
}

WebServer::~WebServer() {
  stop();
}

std::string WebServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ != nullptr ? "https://" : "http://") + host + ":" +
         std::to_string(port()) + path;
}

std::string WebServer::sni() {
  (void)received();
  return sni_;
}

void WebServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // the client refused us
      SSL_free(ssl);
      return;
    }
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) sni_ = name;
  }
  read_request(received_, [ssl, fd](char* buf, std::size_t n) -> long {
    return ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : ::read(fd, buf, n);
  });
  if (stall_ == Stall::kBeforeReply) stall();
  if (ssl != nullptr) {
    SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
  } else {
    (void)!::write(fd, reply_.data(), reply_.size());
  }
  if (stall_ == Stall::kAfterReply) stall();
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

ConnectProxy::ConnectProxy(std::string refusal) : refusal_(std::move(refusal)) {
  start();
}

ConnectProxy::~ConnectProxy() {
  stop();
}

void ConnectProxy::serve(int fd) {
  read_request(received_, [fd](char* buf, std::size_t n) -> long { return ::read(fd, buf, n); });
  if (!refusal_.empty()) {
    (void)!::write(fd, refusal_.data(), refusal_.size());
    return;
  }
  // "CONNECT host:port HTTP/1.1": the target is always this machine.
  const std::size_t space = received_.find(" HTTP/");
  const std::size_t colon = received_.rfind(':', space);
  const int target = connect_loopback(std::stoi(received_.substr(colon + 1, space - colon - 1)));
  if (target < 0) {
    const std::string bad = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    (void)!::write(fd, bad.data(), bad.size());
    return;
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!::write(fd, ok.data(), ok.size());
  pollfd fds[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open) {
    if (::poll(fds, 2, 5000) <= 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
    }
  }
  ::close(target);
}

}  // namespace vt::http::testing
