#include "platform/socket/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace vt::sock {
namespace {

Status set_int(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Error(std::string("set ") + what + ": " + std::strerror(errno));
  }
  return ok_status();
}

// The kernel takes whole seconds up to 32767 for the keepalive times.
int bounded_secs(std::chrono::seconds s) {
  return static_cast<int>(std::clamp<std::chrono::seconds::rep>(s.count(), 1, 32767));
}

}  // namespace

Status set_tcp_keepalive(int fd, const TcpKeepalive& keepalive) {
  const int idle = bounded_secs(keepalive.idle);
  const int interval = bounded_secs(keepalive.interval);
  const int probes = std::clamp(keepalive.probes, 1, 127);
  VT_TRY(set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"));
  VT_TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE"));
  VT_TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL"));
  VT_TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT"));
  // Without this, data that a dead peer never acknowledges is retransmitted
  // for many minutes, and keepalive does not probe meanwhile.
  const long long total_ms = (static_cast<long long>(idle) + 1LL * interval * probes) * 1000;
  const int user_timeout =
      static_cast<int>(std::min<long long>(total_ms, std::numeric_limits<int>::max()));
  VT_TRY(set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout, "TCP_USER_TIMEOUT"));
  return ok_status();
}

}  // namespace vt::sock
