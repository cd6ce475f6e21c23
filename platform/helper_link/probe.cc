/*
 * Tests whether a peer accepts connections on a Unix socket and runs as an accepted user, without
 * sending a byte. The path is checked first, then a time-out is set, then the connection is made,
 * and last the peer's uid is read from the kernel. A step that fails returns its own message, and
 * the descriptor is closed on leaving.
 */
#include "platform/helper_link/probe.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/helper_link/connection.h"

namespace vt::helper_link {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status probe_helper(const std::string& socket_path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  // A path must be shorter than sun_path to leave room for its closing NUL. An embedded NUL would
  // make the kernel see a shorter path.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path ||
      socket_path.find('\0') != std::string::npos) {
    return Error("cannot reach " + socket_path + ": not a usable socket path");
  }
  Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return Error(std::string("cannot create a socket: ") + std::strerror(errno));
  // A Unix-socket connect waits for room in the listener's queue at most
  // the send time-out, so a helper that accepts nothing cannot hold doctor.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // 1500 ms becomes 1 s and 500000 us. The limit must be above zero, since a zero timeval means no
  // time-out at all.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Error(std::string("cannot set a time-out: ") + std::strerror(errno));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept at once, because building the message could change errno.
    const int err = errno;
    // This is how a connect that ran out of its send time-out reports it, as opposed to a refusal.
    if (err == EAGAIN || err == EINPROGRESS) {
      return Error(socket_path + " accepted no connection within " + std::to_string(limit.count()) +
                   " ms");
    }
    return Error("cannot reach " + socket_path + ": " + std::strerror(err));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error(std::string("cannot read the helper's credentials: ") + std::strerror(errno));
  }
  // The effective uid counts, as it decides which user this process acts as.
  const uint32_t own = ::geteuid();
  if (!helper_peer_allowed(cred.uid, own)) {
    return Error("the process at " + socket_path + " runs as uid " + std::to_string(cred.uid) +
                 ", neither root nor uid " + std::to_string(own));
  }
  return ok_status();
}

}  // namespace vt::helper_link
