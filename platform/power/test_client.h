// Tests only: one client connection to the power event socket, speaking its
// line protocol ("will-sleep\n" in, "allowed\n" back).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vt::testing {

class PowerTestClient {
 public:
  explicit PowerTestClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PowerTestClient() { ::close(fd_); }
  PowerTestClient(const PowerTestClient&) = delete;
  PowerTestClient& operator=(const PowerTestClient&) = delete;

  bool connected() const { return connected_; }
  // False when not all of `s` was sent.
  bool send_text(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size());
  }
  bool send_line(const std::string& s) { return send_text(s + "\n"); }
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // One line of the answer, or "" at end of stream.
  std::string read_line() {
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // Everything until the server closes.
  std::string read_all() {
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace vt::testing
