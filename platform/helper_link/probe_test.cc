/*
 * Probes real Unix sockets in a temporary directory and compares the exact messages. BoundSocket
 * plays the helper but never accepts: the kernel completes a connection as soon as it is queued,
 * which is enough for the probe. The cases are a missing file, a listening socket, a left-over
 * file, a full queue and unusable paths.
 */
#include "platform/helper_link/probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/testing/temp_dir.h"

namespace vt::helper_link {
namespace {

using std::chrono::milliseconds;

// A Unix stream socket bound at `path`; listening with `backlog` when set.
class BoundSocket {
 public:
  BoundSocket(const std::string& path, int backlog) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // A negative backlog skips listen, leaving a socket that has a file but refuses connections.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog >= 0 && ::listen(fd_, backlog) != 0)) {
      throw std::runtime_error("cannot make a socket at " + path + ": " + std::strerror(errno));
    }
  }
  // Closing does not remove the file, and the tests depend on that to get a left-over socket.
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

constexpr int kNotListening = -1;

// Folds success into the text "ok", so that one comparison covers both outcomes and a failed test
// shows the message.
std::string probe_error(const std::string& path, milliseconds limit = milliseconds(2000)) {
  Status s = probe_helper(path, limit);
  return s.ok() ? std::string("ok") : s.error().message();
}

TEST(ProbeHelper, OkOnlyWhileSomethingListens) {
  testing::TempDir dir;
  const std::string path = dir.file("helper.sock");
  EXPECT_EQ(probe_error(path), "cannot reach " + path + ": No such file or directory");
  {
    BoundSocket listening(path, 16);
    EXPECT_EQ(probe_error(path), "ok");
  }
  // The file a killed helper leaves behind.
  EXPECT_EQ(probe_error(path), "cannot reach " + path + ": Connection refused");
  ::unlink(path.c_str());
  // The old file had to be unlinked first, since bind fails on a path that exists.
  BoundSocket bound_only(path, kNotListening);
  EXPECT_EQ(probe_error(path), "cannot reach " + path + ": Connection refused");
}

TEST(ProbeHelper, GivesUpOnAHelperThatAcceptsNothing) {
  testing::TempDir dir;
  const std::string path = dir.file("helper.sock");
  // A queue of one, already taken: the next connection waits for room.
  BoundSocket listening(path, 0);
  // Takes the single place in the queue. The probe has closed its end by now, but the connection
  // stays queued because nobody accepts it.
  ASSERT_EQ(probe_error(path), "ok");
  EXPECT_EQ(probe_error(path, milliseconds(50)), path + " accepted no connection within 50 ms");
}

TEST(ProbeHelper, RefusesAPathNoSocketCanHave) {
  EXPECT_EQ(probe_error(""), "cannot reach : not a usable socket path");
  // 205 bytes, more than sun_path holds.
  const std::string long_path = "/tmp/" + std::string(200, 'x');
  EXPECT_EQ(probe_error(long_path), "cannot reach " + long_path + ": not a usable socket path");
}

}  // namespace
}  // namespace vt::helper_link
