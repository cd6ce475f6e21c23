/*
 * Sets keepalive on fresh, unconnected TCP sockets and reads each option back from the kernel, so
 * the checks see the values in force. A table pairs requests with expected results, and a pipe
 * covers the failure path.
 */
#include "platform/socket/tcp_keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vt::sock {
namespace {

int get_int(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// user_timeout_ms is (idle + interval * probes) * 1000, taken after clamping: 1, 2 and 4 give (1 +
// 8) * 1000 = 9000.
struct Case {
  TcpKeepalive asked;
  int idle, interval, probes, user_timeout_ms;
};

TEST(TcpKeepalive, SetsTheTimesAndBoundsUnacknowledgedData) {
  const Case cases[] = {
      {{}, 30, 10, 3, 60000},
      {{std::chrono::seconds(1), std::chrono::seconds(2), 4}, 1, 2, 4, 9000},
      // Out of the kernel's range: brought into it rather than refused.
      {{std::chrono::seconds(0), std::chrono::seconds(-5), 0}, 1, 1, 1, 2000},
  };
  for (const Case& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(set_tcp_keepalive(fd, c.asked).ok());
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_KEEPCNT), c.probes);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
    ::close(fd);
  }
}

TEST(TcpKeepalive, NotASocketIsAnErrorNamingTheOption) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe end is a valid descriptor but not a socket, so the first setsockopt fails and the later
  // options are not tried.
  Status s = set_tcp_keepalive(pipe_fds[0], {});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("SO_KEEPALIVE"), std::string::npos) << s.error().message();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace vt::sock
