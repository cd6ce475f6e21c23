#include "platform/http/testing/silent_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace vt::http::testing {

namespace {

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The query turned into its "no such name" answer: the header and the
// question only, with the answer bit, recursion available and NXDOMAIN.
std::string nxdomain(const std::string& query) {
  if (query.size() < 12) return "";
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += 1 + static_cast<unsigned char>(query[at]);
  at += 1 + 4;  // the root label, then type and class
  if (at > query.size()) return "";
  std::string answer = query.substr(0, at);
  answer[2] = static_cast<char>(0x80 | (query[2] & 0x79));
  answer[3] = static_cast<char>(0x80 | 3);
  for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;  // no answer, authority or extra records
  return answer;
}

}  // namespace

SilentResolver::~SilentResolver() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentResolver::open() {
  if (::geteuid() != 0) return "needs root (a port below 1024 and a private mount namespace)";
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return errno_text("socket");
  // An address of its own in 127.0.0.0/8, so that no real resolver on this
  // machine is in the way; a few are tried in case parallel tests hold one.
  for (int host = 1; host < 64; ++host) {
    const std::string address =
        "127.53." + std::to_string(::getpid() % 200) + "." + std::to_string(host);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      address_ = address;
      return "";
    }
  }
  return errno_text("bind to UDP port 53 in 127.53.0.0/16");
}

int SilentResolver::queries() {
  pump(0);
  return queries_;
}

void SilentResolver::answer_from_now_on() {
  answering_ = true;
  for (const Pending& p : pending_) {
    const std::string answer = nxdomain(p.query);
    (void)::sendto(fd_, answer.data(), answer.size(), 0,
                   reinterpret_cast<const sockaddr*>(p.from.data()),
                   static_cast<socklen_t>(p.from.size()));
  }
  pending_.clear();
}

void SilentResolver::pump(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0) {
    char buf[1500];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    ++queries_;
    pending_.push_back({std::string(reinterpret_cast<const char*>(&from), len),
                        std::string(buf, static_cast<std::size_t>(n))});
    if (answering_) answer_from_now_on();
    wait_ms = 0;
  }
}

std::string with_silent_resolver(const SilentResolver& resolver, int timeout_s,
                                 const std::function<void()>& body) {
  std::string reason;
  std::thread runner([&] {
    // A mount namespace belongs to a thread until it starts others: only
    // this thread and its children see the replaced file.
    if (::unshare(CLONE_NEWNS) != 0) {
      reason = errno_text("unshare(CLONE_NEWNS)");
      return;
    }
    // Nothing mounted here may reach the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = errno_text("making / private");
      return;
    }
    char path[] = "/tmp/vt_resolv_conf_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
      reason = errno_text("mkstemp");
      return;
    }
    const std::string text = "nameserver " + resolver.address() +
                             "\noptions timeout:" + std::to_string(timeout_s) + " attempts:1\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const bool mounted =
        written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    if (!mounted) reason = errno_text("bind-mounting over /etc/resolv.conf");
    ::unlink(path);  // the mount keeps the file itself
    if (mounted) body();
  });
  runner.join();
  return reason;
}

}  // namespace vt::http::testing
