/*
 * Exercises the socket helpers against real files in a temporary directory and a real socket pair.
 * The fixture binds sockets to make socket files, which stay on disk until they are unlinked, even
 * once the descriptor is closed. The uid rule is plain logic, so its test needs no fixture.
 */
#include "platform/socket/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace vt::sock {
namespace {

class UnixSocketTest : public ::testing::Test {
 protected:
  // A bound (not listening) socket file at `path`; returns its fd.
  int bind_at(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is never written, so the path stays terminated; one too
    // long for sun_path would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  testing::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  const std::string dir_ = tmp_.path();
};

TEST_F(UnixSocketTest, TellsSocketFilesFromOtherFiles) {
  const std::string sock = dir_ + "/a.sock";
  const std::string file = dir_ + "/plain";
  const std::string link = dir_ + "/link";
  int fd = bind_at(sock);
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(sock.c_str(), link.c_str()), 0);

  EXPECT_TRUE(is_socket_file(sock));
  EXPECT_TRUE(is_socket_file(link));  // follows the link
  EXPECT_FALSE(is_socket_file(file));
  EXPECT_FALSE(is_socket_file(dir_));
  EXPECT_FALSE(is_socket_file(dir_ + "/missing"));

  ASSERT_TRUE(set_file_mode(sock, 0600).ok());
  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(remove_path(sock).ok());
  EXPECT_FALSE(is_socket_file(sock));
  // The name is already gone, so this unlink fails, and the error has to carry the path.
  auto again = remove_path(sock);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find(sock), std::string::npos);
  ::close(fd);
}

TEST_F(UnixSocketTest, ReadsThePeersCredentials) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto creds = peer_credentials(fds[0]);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->uid, own_uid());
  // socketpair records the calling process as the peer of both ends, so the test sees its own ids.
  EXPECT_EQ(creds->pid, static_cast<int32_t>(::getpid()));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(peer_credentials(-1).ok());
}

TEST(PeerUidAllowed, OnlyTheOwnerAndRoot) {
  EXPECT_TRUE(peer_uid_allowed(1000, 1000));
  EXPECT_TRUE(peer_uid_allowed(0, 1000));
  EXPECT_FALSE(peer_uid_allowed(1001, 1000));
  EXPECT_TRUE(peer_uid_allowed(0, 0));
  // The rule is not symmetric: root may reach user 1000's socket, but user 1000 may not reach
  // root's.
  EXPECT_FALSE(peer_uid_allowed(1000, 0));
}

}  // namespace
}  // namespace vt::sock
