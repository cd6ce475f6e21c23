// The VELLUMTIDE_POWER_EVENTS test source of power messages.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>

#include "platform/power/system_power.h"

namespace vt::power {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Longest line kept; a longer one closes its connection.
constexpr size_t kMaxLine = 1024;

// The connection list is touched only by run() and by allow_power_change(), which must be called
// on the same thread, so there is no lock. stop() may come from another thread and only writes to
// the wake descriptor.
class PowerSocket final : public SystemPower {
 public:
  PowerSocket(int listen_fd, int wake_fd) : listen_fd_(listen_fd), wake_fd_(wake_fd) {}
  // Closes the descriptors but leaves the socket file on disk; the next listen_power_socket() on
  // that path removes it.
  ~PowerSocket() override {
    for (auto& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
    ::close(wake_fd_);
  }

  Status run(const Handler& handler) override {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return Error("poll failed: " + errno_text(errno));
      }
      // Checked before the connections, so a stop wins over waiting input. The counter is not read
      // back, so a later run() would return at once too.
      if (fds[0].revents != 0) return ok_status();
      if (fds[1].revents != 0) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The new connection has no entry in fds yet. With one older connection fds holds 3
        // entries, so the loop below ends at k = 3 and the new one waits for the next poll.
        if (fd >= 0) conns_.push_back(Conn{fd, next_conn_id_++, {}});
      }
      // fds[2..] follow conns_ in order (accepted ones were appended after).
      size_t k = 2;
      for (auto it = conns_.begin(); it != conns_.end() && k < fds.size(); ++k) {
        if (fds[k].revents == 0 || read_lines(*it, handler)) {
          ++it;
        } else {
          ::close(it->fd);
          // erase() yields the following connection while the loop still advances k, which keeps
          // list and poll entries in step.
          it = conns_.erase(it);
        }
      }
    }
  }

  void allow_power_change(PowerToken token) override {
    for (auto& c : conns_) {
      // Message 5 on connection 2 has the token 0x200000005, and the shift gives 2 again. Ids are
      // not reused after a close, so a token from a closed connection finds no match.
      if (c.id == token >> 32) {
        static const char kAllowed[] = "allowed\n";
        // A client that went away is no failure of ours.
        (void)::send(c.fd, kAllowed, sizeof kAllowed - 1, MSG_NOSIGNAL);
        return;
      }
    }
  }

  void stop() override {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

 private:
  struct Conn {
    int fd;
    uint64_t id;
    std::string buffer;
  };

  // Reads what is there and handles each complete line; false when the
  // connection is finished.
  bool read_lines(Conn& c, const Handler& handler) {
    char buf[512];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    // An interrupted or empty read keeps the connection; other errors end it.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    c.buffer.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one; an unfinished tail stays in the buffer for
    // the next read.
    while ((nl = c.buffer.find('\n')) != std::string::npos) {
      std::string line = c.buffer.substr(0, nl);
      c.buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Token: connection id in the high half, message number in the low.
      PowerToken token = (c.id << 32) | (++message_serial_ & 0xFFFFFFFFu);
      if (line == "can-sleep") {
        handler(PowerMessage::kCanSystemSleep, token);
      } else if (line == "will-sleep") {
        handler(PowerMessage::kSystemWillSleep, token);
      } else if (line == "has-powered-on") {
        handler(PowerMessage::kSystemHasPoweredOn, token);
      }
    }
    // Measured after the complete lines are taken out: a tail of 1024 bytes is kept, one of 1025
    // makes run() close the connection.
    return c.buffer.size() <= kMaxLine;
  }

  int listen_fd_;
  int wake_fd_;
  std::list<Conn> conns_;
  uint64_t next_conn_id_ = 1;
  uint64_t message_serial_ = 0;
};

}  // namespace

Result<std::unique_ptr<SystemPower>> listen_power_socket(const std::string& path) {
  auto fail = [&](const std::string& what) {
    return Error("power event socket " + path + ": " + what);
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must be strictly smaller because the copy below includes the terminating null.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail("path too long or empty");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Replace a socket left by an earlier run; never remove anything else.
  struct stat st;
  // lstat() does not follow a symbolic link, so a link is left in place and bind() then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + errno_text(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("bind: " + errno_text(err));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen: " + errno_text(err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return fail("eventfd: " + errno_text(err));
  }
  return std::unique_ptr<SystemPower>(new PowerSocket(fd, wake));
}

}  // namespace vt::power
