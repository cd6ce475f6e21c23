#include "platform/helper_link/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/helper_link/frame_io.h"

namespace vt::helper_link {
namespace {

// A client stream; reads give up after 30 s instead of hanging a test.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

Dictionary command(const std::string& cmd) {
  Dictionary d;
  d.set_string("cmd", cmd);
  return d;
}

bool send_command(int fd, const std::string& cmd) {
  return write_frame(fd, encode_body(command(cmd))).ok();
}

// The reply's "cmd", or "" when the server closed the stream instead.
std::string reply_cmd(int fd) {
  Result<std::optional<std::string>> r = read_frame(fd);
  if (!r.ok() || !r->has_value()) return "";
  Result<Dictionary> d = decode_body(**r);
  return d.ok() ? d->get_string("cmd").value_or("?") : "?";
}

// True when the server closed the stream without replying (a reset when
// the close found unread bytes).
bool closed_without_reply(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A server whose serving thread starts only when asked, so that a test can
// queue connections first, as they queue while a helper is stalled.
class TestServer {
 public:
  explicit TestServer(ServePolicy policy = {}) : policy_(std::move(policy)) {
    auto s = Server::listen(dir_.file("h.sock"));
    if (!s.ok()) throw std::runtime_error(s.error().message());
    server_ = std::move(s.value());
  }
  ~TestServer() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      served_ = server_->serve(
          [this](const PeerCredentials& peer, const Result<Dictionary>& request) {
            std::lock_guard<std::mutex> g(mu_);
            const std::string cmd = request.ok() ? request->get_string("cmd").value_or("") : "";
            handled_.push_back(cmd);
            gone_.push_back(server_->caller_gone());
            Dictionary reply = command(cmd);
            reply.set_string("uid", std::to_string(peer.uid));
            return reply;
          },
          policy_);
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
    EXPECT_TRUE(served_.ok()) << served_.error().message();
  }
  std::string path() const { return dir_.file("h.sock"); }
  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> g(mu_);
    return handled_;
  }
  std::vector<bool> gone() {
    std::lock_guard<std::mutex> g(mu_);
    return gone_;
  }

 private:
  testing::TempDir dir_;
  ServePolicy policy_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status served_;
  std::mutex mu_;
  std::vector<std::string> handled_;
  std::vector<bool> gone_;
};

TEST(Server, RequestsRunInAcceptOrderAndAGoneCallerIsSeen) {
  TestServer server;
  // Queued before the server runs: "first" connects first but writes last,
  // and "gone" closes its end right after writing.
  int first = connect_to(server.path());
  int gone = connect_to(server.path());
  int last = connect_to(server.path());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(send_command(last, "last"));
  ASSERT_TRUE(send_command(gone, "gone"));
  ::close(gone);
  ASSERT_TRUE(send_command(first, "first"));
  server.start();
  EXPECT_EQ(reply_cmd(first), "first");
  EXPECT_EQ(reply_cmd(last), "last");
  server.stop();
  EXPECT_EQ(server.handled(), (std::vector<std::string>{"first", "gone", "last"}));
  EXPECT_EQ(server.gone(), (std::vector<bool>{false, true, false}));
  ::close(first);
  ::close(last);
}

TEST(Server, ARefusedCallerIsClosedBeforeAnythingIsRead) {
  ServePolicy policy;
  policy.admit = [](const PeerCredentials&) { return false; };
  TestServer server(policy);
  server.start();
  int fd = connect_to(server.path());
  ASSERT_GE(fd, 0);
  // The close comes whether or not anything was sent.
  EXPECT_TRUE(closed_without_reply(fd));
  ::close(fd);
  fd = connect_to(server.path());
  send_command(fd, "restore");  // may fail: the server may have closed already
  EXPECT_TRUE(closed_without_reply(fd));
  ::close(fd);
  server.stop();
  EXPECT_TRUE(server.handled().empty());
}

TEST(Server, SlowOversizedAndSurplusConnectionsAreClosedOthersServed) {
  std::vector<std::string> notices;
  std::mutex notices_mu;
  ServePolicy policy;
  policy.request_time_limit = std::chrono::milliseconds(200);
  policy.notice = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(notices_mu);
    notices.push_back(line);
  };
  TestServer server(policy);
  server.start();

  // An idle connection is not a request in progress: it stays usable.
  int idle = connect_to(server.path());
  // A request that stops inside its header, and one inside its body.
  int slow_header = connect_to(server.path());
  ASSERT_EQ(::send(slow_header, "\0\0", 2, MSG_NOSIGNAL), 2);
  int slow_body = connect_to(server.path());
  const std::string partial = frame_header(100) + "{\"cmd\":";
  ASSERT_EQ(::send(slow_body, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  // Announcing more than the limit: closed without reading the body.
  int oversized = connect_to(server.path());
  const std::string huge = frame_header(kMaxFrameBytes + 1);
  ASSERT_EQ(::send(oversized, huge.data(), huge.size(), MSG_NOSIGNAL), 4);
  EXPECT_TRUE(closed_without_reply(oversized));
  EXPECT_TRUE(closed_without_reply(slow_header));
  EXPECT_TRUE(closed_without_reply(slow_body));

  ASSERT_TRUE(send_command(idle, "after-idle"));
  EXPECT_EQ(reply_cmd(idle), "after-idle");
  ::close(idle);
  for (int fd : {slow_header, slow_body, oversized}) ::close(fd);

  // One user holds at most kMaxConnectionsPerUser streams; a closed one
  // frees its slot.
  std::vector<int> held;
  for (size_t i = 0; i < kMaxConnectionsPerUser; ++i) {
    held.push_back(connect_to(server.path()));
    ASSERT_TRUE(send_command(held.back(), "held"));
    EXPECT_EQ(reply_cmd(held.back()), "held");
  }
  int surplus = connect_to(server.path());
  EXPECT_TRUE(closed_without_reply(surplus));
  ::close(surplus);
  ::close(held.back());
  held.pop_back();
  int again = -1;
  // The server notices the freed slot when it next polls; retry until then.
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = connect_to(server.path());
    if (send_command(again, "again") && reply_cmd(again) == "again") break;
    ::close(again);
    again = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(again, 0);
  ::close(again);
  for (int fd : held) ::close(fd);
  server.stop();

  std::lock_guard<std::mutex> g(notices_mu);
  const std::string uid = std::to_string(::geteuid());
  auto has = [&](const std::string& text) {
    for (const std::string& n : notices) {
      if (n == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("closed a connection from uid " + uid + ": a request of 1048577 bytes exceeds " +
                  "the limit of 1048576"));
  EXPECT_TRUE(
      has("closed a connection from uid " + uid + ": its request did not arrive whole in time"));
}

// Another user filling its own slots never takes the slots of this one.
TEST(Server, AnotherUsersFloodLeavesThisUsersSlotsFree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestServer server;
  const std::string path = server.path();
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
  server.start();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // As nobody: hold three times this user's allowance open, some of them
    // in the middle of a request.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    for (size_t i = 0; i < 3 * kMaxConnectionsPerUser; ++i) {
      int fd = connect_to(path);
      if (fd >= 0 && i % 2 == 0) ::send(fd, "\0\0", 2, MSG_NOSIGNAL);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  std::vector<int> mine;
  for (size_t i = 0; i < kMaxConnectionsPerUser; ++i) {
    mine.push_back(connect_to(server.path()));
    ASSERT_TRUE(send_command(mine.back(), "mine"));
    EXPECT_EQ(reply_cmd(mine.back()), "mine");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : mine) ::close(fd);
  server.stop();
}

}  // namespace
}  // namespace vt::helper_link
