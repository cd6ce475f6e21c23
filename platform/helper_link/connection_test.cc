/*
 * Exercises the helper link end to end over real sockets in temporary directories. Most tests pair
 * a Connection with either a real Server on its own thread or a bare listener that sends a fixed
 * reply, and then compare the returned object or the exact error text. Others drive the server
 * with a raw socket, or fork a peer that runs as another user. Several tests depend on the order
 * in which streams, handlers and threads end, because the peers join their threads on destruction.
 * Some change the process environment and unset the variable again before they finish.
 */
#include "platform/helper_link/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/testing/temp_dir.h"
#include "platform/helper_link/frame_io.h"
#include "platform/helper_link/server.h"

namespace vt::helper_link {
namespace {

// A Server on its own thread for the length of a test.
class RunningServer {
 public:
  // Listening happens before the thread starts, so a client can connect as soon as the constructor
  // returns. A failed listen throws while no thread exists yet, which leaves nothing to join.
  RunningServer(const std::string& path, RequestHandler handler) : handler_(std::move(handler)) {
    auto s = Server::listen(path);
    if (!s.ok()) throw std::runtime_error(s.error().message());
    server_ = std::move(s.value());
    thread_ = std::thread([this] { result_ = server_->serve(handler_); });
  }
  ~RunningServer() { stop(); }
  // The server object has to outlive the thread that is inside serve(), so it is told to stop,
  // then joined, and only then destroyed. The reset also makes a second call return at once, which
  // lets the destructor run after an explicit stop.
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

 private:
  RequestHandler handler_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status result_;
};

// Sends the request back with the peer's uid added, so a test can see both what arrived and whom
// the server took the caller to be. A request that did not decode comes back as a reply whose
// "error" member holds the decoding message.
Dictionary echo_handler(const PeerCredentials& peer, const Result<Dictionary>& request) {
  Dictionary reply;
  if (!request.ok()) {
    reply.set_string("error", request.error().message());
    return reply;
  }
  reply = *request;
  reply.set_string("peer_uid", std::to_string(peer.uid));
  return reply;
}

Dictionary request(const std::string& cmd) {
  Dictionary d;
  d.set_string("cmd", cmd);
  return d;
}

// A variable that is set but empty has to behave like an unset one. The path is read on each call,
// so the changes made here take effect at once.
TEST(HelperSocketPath, EnvironmentOrDefault) {
  ::unsetenv(kHelperSocketEnv);
  EXPECT_EQ(helper_socket_path(), "/run/vellumtide/helper.sock");
  ::setenv(kHelperSocketEnv, "", 1);
  EXPECT_EQ(helper_socket_path(), "/run/vellumtide/helper.sock");
  ::setenv(kHelperSocketEnv, "/tmp/x.sock", 1);
  EXPECT_EQ(helper_socket_path(), "/tmp/x.sock");
  ::unsetenv(kHelperSocketEnv);
}

// The last case shows that a client running as root gains no wider choice: uid 65534 is neither 0
// nor its own uid, so it is refused.
TEST(HelperPeerAllowed, RootOrOwnUser) {
  EXPECT_TRUE(helper_peer_allowed(0, 501));
  EXPECT_TRUE(helper_peer_allowed(501, 501));
  EXPECT_FALSE(helper_peer_allowed(502, 501));
  EXPECT_TRUE(helper_peer_allowed(0, 0));
  EXPECT_FALSE(helper_peer_allowed(65534, 0));
}

TEST(CreatePrivileged, KnownNameOnlyAndNoIo) {
  testing::TempDir dir;
  ::setenv(kHelperSocketEnv, dir.file("nothing-here.sock").c_str(), 1);
  EXPECT_EQ(Connection::create_privileged("com.example.other"), nullptr);
  EXPECT_EQ(Connection::create_privileged(""), nullptr);
  auto c = Connection::create_privileged(kHelperService);
  ASSERT_NE(c, nullptr);  // made although nothing listens: no I/O yet
  EXPECT_EQ(c->socket_path(), dir.file("nothing-here.sock"));
  ::setenv(kHelperSocketEnv, ("/tmp/" + std::string(200, 'x')).c_str(), 1);
  // The path is 205 bytes long, 5 for "/tmp/" and 200 for the name, which is more than sun_path
  // can hold. It is therefore refused here and not at the first send.
  EXPECT_EQ(Connection::create_privileged(kHelperService), nullptr);
  ::unsetenv(kHelperSocketEnv);
}

TEST(Connection, RoundTripWithTheCallersCredentials) {
  testing::TempDir dir;
  RunningServer server(dir.file("h.sock"), echo_handler);
  Connection c(dir.file("h.sock"));
  Dictionary req = request("restore");
  req.set_string_array("domains", {"a.com"});
  Object reply = c.send_with_reply_sync(req);
  ASSERT_TRUE(reply.is_dictionary()) << reply.error_description();
  EXPECT_EQ(reply.as_dictionary()->get_string("cmd"), "restore");
  EXPECT_EQ(reply.as_dictionary()->get_string_array("domains"), StringArray{"a.com"});
  // Client and server share this process, so the uid the server reports must be the test's own.
  EXPECT_EQ(reply.as_dictionary()->get_string("peer_uid"), std::to_string(::geteuid()));
}

TEST(Connection, MissingPeerGivesAnErrorObject) {
  testing::TempDir dir;
  Connection c(dir.file("absent.sock"));
  Object reply = c.send_with_reply_sync(request("restore"));
  ASSERT_FALSE(reply.is_dictionary());
  EXPECT_EQ(reply.as_dictionary(), nullptr);
  EXPECT_NE(reply.error_description().find("connection invalid: cannot reach"), std::string::npos)
      << reply.error_description();
}

// The handler throws before there is a reply, and the client is expected to see the stream end
// before any header byte. read_frame reports that as no frame, not as a read error, hence the
// exact text below.
TEST(Connection, PeerThatDiesMidRequestGivesAnErrorObject) {
  testing::TempDir dir;
  RunningServer server(dir.file("h.sock"),
                       [](const PeerCredentials&, const Result<Dictionary>&) -> Dictionary {
                         throw std::runtime_error("boom");
                       });
  Connection c(dir.file("h.sock"));
  Object reply = c.send_with_reply_sync(request("restore"));
  ASSERT_FALSE(reply.is_dictionary());
  EXPECT_EQ(reply.error_description(), "connection interrupted: the helper closed the connection");
}

// One Connection lives through four states of the helper: absent, running, gone and running again.
// A failed send must leave nothing behind that stops a later one from connecting.
TEST(Connection, ReachesAHelperThatStartedLateOrRestarted) {
  testing::TempDir dir;
  const std::string path = dir.file("h.sock");
  Connection c(path);
  EXPECT_FALSE(c.send_with_reply_sync(request("a")).is_dictionary());
  {
    RunningServer server(path, echo_handler);
    EXPECT_TRUE(c.send_with_reply_sync(request("b")).is_dictionary());
  }
  // The stream used for "b" went back to the idle list, but its server has been stopped. Once the
  // peer's end is closed the liveness check drops the stream, and the new connect finds no
  // listener.
  EXPECT_FALSE(c.send_with_reply_sync(request("c")).is_dictionary());
  RunningServer again(path, echo_handler);
  Object reply = c.send_with_reply_sync(request("d"));
  ASSERT_TRUE(reply.is_dictionary()) << reply.error_description();
  EXPECT_EQ(reply.as_dictionary()->get_string("cmd"), "d");
}

TEST(Connection, OversizedMessageIsNotSent) {
  testing::TempDir dir;
  std::atomic<int> seen{0};
  RunningServer server(dir.file("h.sock"),
                       [&](const PeerCredentials& p, const Result<Dictionary>& r) {
                         ++seen;
                         return echo_handler(p, r);
                       });
  Connection c(dir.file("h.sock"));
  Dictionary big = request("applyBlocklist");
  // The names alone come to 1,110,000 bytes (30,000 times 37), before quotes and commas, which has
  // to be above kMaxFrameBytes for this test to mean anything.
  big.set_string_array("domains", StringArray(30'000, "a-rather-long-domain-name.example.com"));
  Object reply = c.send_with_reply_sync(big);
  ASSERT_FALSE(reply.is_dictionary());
  EXPECT_NE(reply.error_description().find("exceeds the limit"), std::string::npos);
  EXPECT_TRUE(is_local_refusal(reply.error_description()));
  // The refusal comes before a stream is taken, so the connection stays usable. The handler count
  // of 1 below belongs to this small message alone.
  EXPECT_TRUE(c.send_with_reply_sync(request("small")).is_dictionary());
  EXPECT_EQ(seen.load(), 1);
}

// The handler signals that it was entered and then blocks, so cancel() arrives while the send is
// waiting for its reply. The promises are declared before the server because its handler uses them
// by reference.
TEST(Connection, CancelEndsAWaitingSendAndRefusesLaterOnes) {
  testing::TempDir dir;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningServer server(dir.file("h.sock"),
                       [&](const PeerCredentials& p, const Result<Dictionary>& r) {
                         entered.set_value();
                         released.wait();
                         return echo_handler(p, r);
                       });
  Connection c(dir.file("h.sock"));
  auto pending =
      std::async(std::launch::async, [&] { return c.send_with_reply_sync(request("x")); });
  entered.get_future().wait();
  c.cancel();
  Object reply = pending.get();
  // The handler stays blocked until this point, so the pending send can only have been ended by
  // cancel(). It must be released before the server is stopped and its thread joined.
  release.set_value();
  EXPECT_FALSE(reply.is_dictionary());
  EXPECT_NE(reply.error_description().find("connection interrupted"), std::string::npos);
  // A cancelled connection refuses before it looks for a stream, so this request does not reach
  // the handler, where a second set_value() would throw.
  EXPECT_EQ(c.send_with_reply_sync(request("y")).error_description(),
            "connection invalid: cancelled");
}

// A bare listener that counts accepted streams and answers every frame with
// a fixed body (which need not be valid).
class RawPeer {
 public:
  // With `hold_until`, no reply goes out before that many streams were
  // accepted (or 30 s passed).
  RawPeer(const std::string& path, std::string reply, int hold_until = 0)
      : reply_(std::move(reply)), hold_until_(hold_until) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The accept loop ends when accept() fails, which the destructor brings about by shutting the
    // listening socket down. Each stream gets its own worker, so a held reply does not keep the
    // next stream from being accepted.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          // The counter is atomic, yet it is raised under the mutex so that a worker between
          // testing the condition and going to sleep cannot miss the notification.
          std::lock_guard<std::mutex> g(mu_);
          ++accepted_;
        }
        cv_.notify_all();
        workers_.emplace_back([this, c] {
          // A worker leaves this loop when the client closes its stream or an I/O error occurs.
          // The client must therefore let go of its streams before the peer is destroyed, or the
          // join there would wait.
          while (auto f = read_frame(c)) {
            if (!f->has_value()) break;
            {
              std::unique_lock<std::mutex> lock(mu_);
              cv_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return accepted_.load() >= hold_until_; });
            }
            std::string out = frame_header(reply_.size()) + reply_;
            if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The accept thread is joined first because it is the one that adds to workers_; after that
    // the list no longer changes and can be walked.
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  std::string reply_;
  const int hold_until_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

TEST(Connection, ConcurrentSendsRunSideBySide) {
  testing::TempDir dir;
  // Neither send is answered before both streams are open: serialised
  // sends would wait 30 s.
  RawPeer peer(dir.file("raw.sock"), R"({"ok":true})", 2);
  Connection c(dir.file("raw.sock"));
  auto a = std::async(std::launch::async, [&] { return c.send_with_reply_sync(request("a")); });
  auto b = std::async(std::launch::async, [&] { return c.send_with_reply_sync(request("b")); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(a.get().is_dictionary());
  EXPECT_TRUE(b.get().is_dictionary());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  // Both streams were in use at the same time, so neither send could borrow the other's and
  // exactly two were opened.
  EXPECT_EQ(peer.accepted(), 2);
  c.cancel();  // lets the peer's workers see the end of their streams
}

TEST(Connection, OneStreamServesSuccessiveSends) {
  testing::TempDir dir;
  // The connection is declared outside the peer's block and so outlives it. Without the cancel()
  // below, its idle stream would stay open and the peer's destructor would wait for the worker.
  Connection c(dir.file("raw.sock"));
  {
    RawPeer peer(dir.file("raw.sock"), R"({"ok":true})");
    for (int i = 0; i < 3; ++i) {
      Object r = c.send_with_reply_sync(request("restore"));
      ASSERT_TRUE(r.is_dictionary()) << r.error_description();
      EXPECT_EQ(r.as_dictionary()->get_bool("ok"), true);
    }
    // Each complete reply puts the stream back on the idle list, where the next send finds it, so
    // three sends need one accept.
    EXPECT_EQ(peer.accepted(), 1);
    c.cancel();  // lets the peer's worker see the end of its stream
  }
}

TEST(Connection, MalformedReplyIsAnErrorObject) {
  testing::TempDir dir;
  // The body is valid JSON, but its top level is an array, so decode_body stops at the opening
  // bracket. The stream is then closed instead of kept, which lets the peer's worker finish.
  RawPeer peer(dir.file("raw.sock"), "[1,2]");
  Connection c(dir.file("raw.sock"));
  Object r = c.send_with_reply_sync(request("restore"));
  ASSERT_FALSE(r.is_dictionary());
  EXPECT_EQ(r.error_description(), "connection interrupted: malformed message: not a JSON object");
}

TEST(Connection, RefusesAHelperRunningAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  testing::TempDir dir;
  // The child gives up root before it binds, so the directory must let other users create the
  // socket file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.file("other.sock");
  // The child writes a byte once it is listening, which keeps the connect below from coming too
  // early. The parent closes its own write end, so if the child exits early the read returns 0 and
  // the test fails instead of hanging.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, because after setuid() the process no longer has the
  // right to change its group.
  if (child == 0) {
    // Only system calls from here on: become nobody, listen, accept forever.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (::listen(fd, 8) != 0) ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Connection c(path);
  // The child is killed and reaped before the result is checked, since a failing ASSERT returns
  // from the test and would leave it running.
  Object reply = c.send_with_reply_sync(request("restore"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(reply.is_dictionary());
  EXPECT_EQ(reply.error_description(),
            "connection invalid: the helper runs as uid 65534, neither root nor uid 0");
}

// Covers three things that can already stand at the path: a socket with a live server, a socket
// file nobody serves, and a plain file. Only the second may be replaced. The path also starts in
// directories that do not exist yet, so listen() has to create them.
TEST(Server, ReplacesAStaleSocketButNotALiveOneOrAFile) {
  testing::TempDir dir;
  const std::string path = dir.file("sub/dir/h.sock");
  {
    auto first = Server::listen(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Write permission is what lets a client connect to a Unix socket, so mode 0666 opens it to
    // every local user.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto second = Server::listen(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "another helper is already serving " + path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with its server

  // A socket file left behind by a helper that died.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // Closing a bound socket does not remove its file, so this leaves a path that exists but has no
  // listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto replaced = Server::listen(path);
  EXPECT_TRUE(replaced.ok()) << replaced.error().message();
  replaced = Error("dropped");

  const std::string file = dir.file("plain");
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // listen() looks at the path.
  std::ofstream(file) << "keep me";
  auto refused = Server::listen(file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), file + " exists and is not a socket; not replacing it");
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

// Uses a raw socket because Connection can only send encoded dictionaries. The framing is valid
// and only the body is bad, so the server still knows where the next frame starts and can answer
// it on the same stream.
TEST(Server, MalformedRequestReachesTheHandlerAndTheStreamGoesOn) {
  testing::TempDir dir;
  RunningServer server(dir.file("h.sock"), echo_handler);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir.file("h.sock");
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(write_frame(fd, "not json").ok());
  auto r = read_frame(fd);
  ASSERT_TRUE(r.ok() && r->has_value());
  auto d = decode_body(**r);
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d->get_string("error")->find("malformed message"), std::string::npos);
  ASSERT_TRUE(write_frame(fd, R"({"cmd":"again"})").ok());
  r = read_frame(fd);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(decode_body(**r)->get_string("cmd"), "again");
  ::close(fd);
}

}  // namespace
}  // namespace vt::helper_link
