#include "agent/ipc/ipc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "common/log.h"
#include "common/protocol/frame.h"
#include "common/protocol/messages.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "platform/socket/unix_socket.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using Local = asio::local::stream_protocol;
namespace stdfs = std::filesystem;

// Generous: only reached when something is broken.
constexpr auto kSafety = 10s;

// A client on its own io_context, with a deadline on every step.
class Client {
 public:
  // A failed connect is only recorded; a send on such a socket then throws.
  explicit Client(const std::string& path) : sock_(io_) {
    std::error_code ec;
    sock_.connect(Local::endpoint(path), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }
  void send_request(const std::string& json) { send(make_frame(json)); }
  // Ends the sending side only: the server sees end of stream while the client can still read.
  void shutdown_send() { sock_.shutdown(asio::socket_base::shutdown_send); }

  // The reply body, or none when the server closed without one.
  std::optional<std::string> read_reply() {
    // A timeout also gives no value, but it records a test failure as well, so a hanging server
    // cannot pass for one that closed.
    std::array<uint8_t, 4> prefix{};
    if (!read_exact(asio::buffer(prefix))) return std::nullopt;
    std::string body(decode_frame_len(prefix), '\0');
    if (!read_exact(asio::buffer(body))) return std::nullopt;
    return body;
  }

  // True when the server closed the connection (end of stream).
  bool closed_by_server() {
    char byte;
    // Any read error counts as closed, a reset included; a byte that does arrive gives false.
    return !read_exact(asio::buffer(&byte, 1));
  }

 private:
  // Makes a blocking read with a deadline out of an asynchronous one: run_for returns when the
  // handler has run and no work is left, or after kSafety.
  bool read_exact(asio::mutable_buffer buf) {
    std::error_code result = asio::error::timed_out;
    bool done = false;
    asio::async_read(sock_, buf, [&](std::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    // A context that ran out of work stays stopped, and without the restart the next run_for would
    // return at once.
    io_.restart();
    io_.run_for(kSafety);
    if (!done) {
      // The handler refers to locals of this function, so after the cancel it has to run before
      // the function returns.
      sock_.cancel();
      io_.restart();
      io_.run();
      ADD_FAILURE() << "client read timed out";
      return false;
    }
    return !result;
  }

  // Declared before the socket, which uses it, and therefore destroyed after it.
  asio::io_context io_;
  Local::socket sock_;
  bool connected_ = false;
};

// Stands in for the session engine: takes Ipc events off the channel on its
// own thread and hands each to `answer`.
class FakeEngine {
 public:
  using Answer = std::function<void(event::Ipc&)>;

  explicit FakeEngine(EventSender events) : events_(std::move(events)) {
    // Started in the body, when all members are initialised, since run() uses them at once.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeEngine() {
    // The flag goes up before the wake-up, so the thread finds it set when its wait ends; the join
    // comes before the members it uses are destroyed.
    stop_ = true;
    events_->wake();
    thread_.join();
  }

  // May be called while the engine runs; an empty function brings back the default reply.
  void set_answer(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    answer_ = std::move(a);
  }
  std::vector<CliRequest> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Waits until `n` requests arrived.
  bool wait_for_requests(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, kSafety, [&] { return requests_.size() >= n; });
  }

 private:
  void run() {
    while (!stop_) {
      events_->wait_for(20ms);
      while (auto ev = events_->try_recv()) {
        auto* ipc = std::get_if<event::Ipc>(&*ev);
        if (!ipc) continue;
        // The answer is copied under the lock and called outside it, so it may sleep or block
        // while the test calls requests() or set_answer().
        Answer answer;
        {
          std::lock_guard<std::mutex> g(mu_);
          requests_.push_back(ipc->request);
          answer = answer_;
        }
        // Comes after the request is recorded and before it is answered, so wait_for_requests()
        // also returns for a request whose reply is held back.
        cv_.notify_all();
        if (answer) {
          answer(*ipc);
        } else {
          // The default reply names the request's tag, which lets a test see which request
          // arrived.
          ipc->reply.send(IpcResponse::ok(std::string(cli_request_tag(ipc->request))));
        }
      }
    }
  }

  EventSender events_;
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::vector<CliRequest> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class IpcServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_server(); }

  // The server binds inside ipc_server_task, before the worker threads start, so a client can
  // connect as soon as this returns.
  void start_server(IpcServerOptions options = {}, size_t capacity = kEventChannelCapacity) {
    events_ = std::make_shared<EventChannel>(capacity);
    ipc_server_task(io_, path_, events_, options);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Can be called twice, as happens when a test stops the server itself and TearDown follows: the
  // guard is then already empty and the thread list cleared.
  void stop_server() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::string> logs() { return log_.lines(); }
  // Compares whole lines, so the expected text must carry the level, the target and every field.
  bool logged(const std::string& line) {
    for (const auto& l : logs()) {
      if (l == line) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  // The initialiser uses dir_, which must therefore be declared first.
  std::string path_ = dir_.file("agent.sock");
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  EventSender events_;
  testing::LogCapture log_{{.vellumtide_env = "dev", .no_color = "1"}};
};

TEST_F(IpcServerTest, AnswersOneRequestPerConnectionAndClosesIt) {
  start_server();
  FakeEngine engine(events_);
  // No wait is needed: the line is logged before ipc_server_task returns.
  EXPECT_TRUE(logged(" INFO vellumtided::ipc: IPC server listening socket=" + path_));

  Client c(path_);
  ASSERT_TRUE(c.connected());
  c.send_request(R"({"cmd":"status"})");
  EXPECT_EQ(c.read_reply(), R"({"ok":true,"message":"status"})");
  EXPECT_TRUE(c.closed_by_server());
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0], CliRequest(cli_request::Status{}));
}

TEST_F(IpcServerTest, SocketFileIsPrivate) {
  start_server();
  EXPECT_EQ(stdfs::status(path_).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(IpcServerTest, FrameLimitsAndUnreadableRequestsCloseWithoutReply) {
  start_server();
  FakeEngine engine(events_);

  // 1,048,575 bytes are read: a stop request padded with an ignored member.
  const std::string head = R"({"cmd":"stop","pad":")";
  // The 2 stands for the closing quote and brace. The head has 21 bytes, so 1,048,552 letters fill
  // the body up to the limit exactly.
  std::string largest = head + std::string(kMaxIpcFrameLen - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), kMaxIpcFrameLen);
  {
    Client c(path_);
    c.send_request(largest);
    EXPECT_EQ(c.read_reply(), R"({"ok":true,"message":"stop"})");
  }

  struct Case {
    std::string bytes;
    std::string debug_error;  // the logged error; empty: not checked
    bool half_close;
  };
  // The first four bytes are a big-endian length: 00 10 00 00 is 1,048,576, one over the limit.
  // Length 0 passes that check and fails in the parser. The half-closed cases are cut short, one
  // after 2 prefix bytes, the other after 6 of 16 body bytes; with the sending side left open, the
  // server would go on waiting for the rest. The explicit string lengths keep the zero bytes.
  const Case cases[] = {
      // Refused at once: the body is never sent.
      {std::string("\x00\x10\x00\x00", 4), "IPC message too large (1048576 bytes)", false},
      {std::string("\xff\xff\xff\xff", 4), "IPC message too large (4294967295 bytes)", false},
      {std::string("\0\0\0\0", 4), "EOF while parsing a value at line 1 column 0", false},
      {std::string("\0\0", 2), "", true},
      {std::string("\0\0\0\x10{\"cmd\"", 10), "", true},
      {make_frame(R"({"cmd":"nope"})"), "", false},
      {make_frame("not json"), "expected ident at line 1 column 2", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.debug_error);
    Client c(path_);
    c.send(k.bytes);
    if (k.half_close) c.shutdown_send();
    EXPECT_EQ(c.read_reply(), std::nullopt);
    // The server logs before its coroutine ends and closes the socket, so the line is there once
    // the client has seen the close.
    if (!k.debug_error.empty()) {
      EXPECT_TRUE(logged("DEBUG vellumtided::ipc: IPC read error error=" + k.debug_error));
    }
  }
  // Only the padded stop request counts; none of the cases got as far as the engine.
  EXPECT_EQ(engine.requests().size(), 1u);
}

TEST_F(IpcServerTest, SecondFrameOnOneConnectionIsNeverRead) {
  start_server();
  FakeEngine engine(events_);
  Client c(path_);
  // Both frames go out in one write, so the second may already be waiting when the first is
  // answered.
  c.send(make_frame(R"({"cmd":"panic"})") + make_frame(R"({"cmd":"disable"})"));
  EXPECT_EQ(c.read_reply(), R"({"ok":true,"message":"panic"})");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(engine.requests().size(), 1u);
}

TEST_F(IpcServerTest, SlowEngineGetsTimedOutReplyAndItsLaterAnswerIsDiscarded) {
  start_server({.reply_wait = 200ms});
  FakeEngine engine(events_);
  std::mutex mu;
  std::vector<OneShot<IpcResponse>::Sender> held;
  engine.set_answer([&](event::Ipc& ipc) {
    std::lock_guard<std::mutex> g(mu);
    // The slot is kept, not dropped: a dropped one would bring the "agent dropped response
    // channel" reply instead of the timeout.
    held.push_back(std::move(ipc.reply));
  });
  Client c(path_);
  c.send_request(R"({"cmd":"start"})");
  EXPECT_EQ(c.read_reply(), R"({"ok":false,"error":"agent timed out"})");
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(held.size(), 1u);
  // The server discards its receiver before it writes the timeout reply, so once that reply has
  // been read, this send is certain to fail.
  EXPECT_FALSE(held[0].send(IpcResponse::ok("late")));
}

TEST_F(IpcServerTest, DroppedReplySlotGetsItsOwnError) {
  start_server();
  FakeEngine engine(events_);
  // Assigning an empty sender destroys the real one unanswered. The receiver then becomes ready
  // without a value, which the server tells apart from a timeout.
  engine.set_answer([](event::Ipc& ipc) { ipc.reply = OneShot<IpcResponse>::Sender(); });
  Client c(path_);
  c.send_request(R"({"cmd":"stop"})");
  EXPECT_EQ(c.read_reply(), R"({"ok":false,"error":"agent dropped response channel"})");
}

TEST_F(IpcServerTest, ConcurrentClientsEachGetTheirOwnReply) {
  start_server();
  FakeEngine engine(events_);
  // The engine holds the first answer until the second request arrived, so
  // both connections are open at once.
  std::mutex mu;
  std::vector<event::Ipc> pending;
  engine.set_answer([&](event::Ipc& ipc) {
    std::lock_guard<std::mutex> g(mu);
    pending.push_back(std::move(ipc));
    // The first request returns here with its slot still open; the second one releases both
    // replies.
    if (pending.size() < 2) return;
    for (auto& p : pending) {
      const auto& rm = std::get<cli_request::RemoveDevice>(p.request);
      p.reply.send(IpcResponse::ok("for " + rm.name));
    }
  });
  Client a(path_);
  Client b(path_);
  a.send_request(R"({"cmd":"remove_device","name":"a"})");
  // Fixes the order: a's request is with the engine before b's is sent. Each reply carries the
  // device name, so swapped replies would show.
  ASSERT_TRUE(engine.wait_for_requests(1));
  b.send_request(R"({"cmd":"remove_device","name":"b"})");
  EXPECT_EQ(a.read_reply(), R"({"ok":true,"message":"for a"})");
  EXPECT_EQ(b.read_reply(), R"({"ok":true,"message":"for b"})");
}

TEST_F(IpcServerTest, ClientThatVanishesBeforeTheReplyDoesNotHurtTheServer) {
  start_server();
  FakeEngine engine(events_);
  std::promise<void> answered;
  engine.set_answer([&](event::Ipc& ipc) {
    std::this_thread::sleep_for(50ms);  // the client is gone by now
    ipc.reply.send(IpcResponse::ok(std::string(200000, 'x')));
    answered.set_value();
  });
  {
    Client gone(path_);
    gone.send_request(R"({"cmd":"status"})");
  }
  answered.get_future().wait();
  // The old answer must not run again, since a second set_value on the promise would throw.
  engine.set_answer({});
  Client next(path_);
  next.send_request(R"({"cmd":"get_version"})");
  EXPECT_EQ(next.read_reply(), R"({"ok":true,"message":"get_version"})");
}

TEST_F(IpcServerTest, FullChannelDelaysTheHandOffWithoutLosingIt) {
  start_server({}, 1);
  ASSERT_TRUE(events_->try_send(event::Tick{}));  // the channel is now full
  Client c(path_);
  c.send_request(R"({"cmd":"pair"})");
  // Gives the server time to read the request and to try the hand-off repeatedly, at its pause of
  // 2 ms between tries.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events_->size(), 1u);  // still only the Tick
  FakeEngine engine(events_);      // drains the Tick, then the request
  EXPECT_EQ(c.read_reply(), R"({"ok":true,"message":"pair"})");
}

// An engine held for good (the channel full and never drained) still
// answers every request within the reply wait, and a request that never
// got into the channel never reaches the engine later.
TEST_F(IpcServerTest, ChannelThatStaysFullGetsTheTimeOutWithinTheReplyWait) {
  start_server({.reply_wait = 200ms}, 1);
  ASSERT_TRUE(events_->try_send(event::Tick{}));  // the channel is now full
  std::vector<std::unique_ptr<Client>> clients;
  // All requests are sent before any reply is read, so their waits overlap.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(path_));
    clients.back()->send_request(R"({"cmd":"status"})");
  }
  for (auto& c : clients) {
    EXPECT_EQ(c->read_reply(), R"({"ok":false,"error":"agent timed out"})");
    EXPECT_TRUE(c->closed_by_server());
  }
  // By now every connection is closed, so nothing is left that could still put a request into the
  // channel.
  EXPECT_EQ(events_->size(), 1u);
  auto only = events_->try_recv();
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE(std::holds_alternative<event::Tick>(*only));
  EXPECT_FALSE(events_->try_recv().has_value());
}

// The reply wait counts from the read, not from the hand-off: a request
// that spent most of it waiting for room gets only the rest to be answered.
TEST_F(IpcServerTest, TimeSpentWaitingForRoomCountsAgainstTheReplyWait) {
  constexpr std::chrono::milliseconds kWait = 2s;
  start_server({.reply_wait = kWait}, 1);
  ASSERT_TRUE(events_->try_send(event::Tick{}));  // the channel is now full
  // Taken before the client connects, so it is never later than the moment the server has read the
  // request.
  const auto sent = std::chrono::steady_clock::now();
  Client c(path_);
  c.send_request(R"({"cmd":"status"})");
  // Uses up 1.5 s of the 2 s, which leaves the engine about 0.5 s to answer.
  std::this_thread::sleep_for(kWait * 3 / 4);
  ASSERT_TRUE(events_->try_recv().has_value());  // room for the request
  // The engine takes the request and sits on it.
  std::optional<AgentEvent> held;
  const auto give_up = std::chrono::steady_clock::now() + kSafety;
  // The request enters only at the server's next retry, so the channel is polled. `held` then
  // keeps the event and its reply slot alive, and the connection runs into its deadline.
  while (!held && std::chrono::steady_clock::now() < give_up) {
    events_->wait_for(10ms);
    held = events_->try_recv();
  }
  ASSERT_TRUE(held && std::holds_alternative<event::Ipc>(*held));
  EXPECT_EQ(c.read_reply(), R"({"ok":false,"error":"agent timed out"})");
  // A reply timer started at the hand-off would have run until 1.5 s + 2 s
  // after the read; this one ends 2 s after it.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kWait * 3 / 2);
}

TEST_F(IpcServerTest, ClosedChannelClosesTheConnectionWithoutReply) {
  start_server();
  // With the channel closed the hand-off gives up at once instead of retrying, and the connection
  // ends without an error reply.
  events_->close();
  Client c(path_);
  c.send_request(R"({"cmd":"status"})");
  EXPECT_EQ(c.read_reply(), std::nullopt);
}

TEST_F(IpcServerTest, PeerOfAnotherUidIsClosedWithoutReply) {
  // Our own connection counts as another user's when the server serves a
  // different uid (root is always served, so this needs a non-root peer).
  if (sock::own_uid() == 0) {
    GTEST_SKIP() << "running as root; the end-to-end test covers another uid";
  }
  start_server({.own_uid = sock::own_uid() + 1});
  FakeEngine engine(events_);
  Client c(path_);
  c.send_request(R"({"cmd":"status"})");
  EXPECT_EQ(c.read_reply(), std::nullopt);
  // The uid is checked before anything is read, so the request never becomes an event.
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(IpcServerTest, RootPeerIsServedWhateverUidTheServerServes) {
  if (sock::own_uid() != 0) GTEST_SKIP() << "needs to run as root";
  // Any uid but 0 would do here, as the peer is root.
  start_server({.own_uid = 4242});
  FakeEngine engine(events_);
  Client c(path_);
  c.send_request(R"({"cmd":"status"})");
  EXPECT_EQ(c.read_reply(), R"({"ok":true,"message":"status"})");
}

TEST_F(IpcServerTest, StaleSocketFileIsReplaced) {
  {
    asio::io_context other;
    // Destroying the acceptor closes the socket but leaves its file, and a bind to that path would
    // fail while the file exists.
    Local::acceptor stale(other, Local::endpoint(path_));  // left behind
  }
  ASSERT_TRUE(sock::is_socket_file(path_));
  start_server();
  FakeEngine engine(events_);
  Client c(path_);
  c.send_request(R"({"cmd":"status"})");
  EXPECT_EQ(c.read_reply(), R"({"ok":true,"message":"status"})");
}

TEST_F(IpcServerTest, RegularFileOrDirectoryAtThePathIsLeftAloneAndBindFails) {
  std::ofstream(path_) << "keep me";
  start_server();
  EXPECT_TRUE(logged("ERROR vellumtided::ipc: failed to bind unix socket path=" + path_ +
                     " error=Address already in use"));
  std::ifstream in(path_);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  stop_server();

  stdfs::remove(path_);
  stdfs::create_directory(path_);
  // The second run expects exactly the same line, so the first one must be gone for the check to
  // mean anything.
  log_.clear();
  // The fixture's io_context is stopped by now. This one never has to run, because a failed bind
  // is logged before ipc_server_task returns.
  asio::io_context io;
  ipc_server_task(io, path_, std::make_shared<EventChannel>(1));
  EXPECT_TRUE(stdfs::is_directory(path_));
  EXPECT_TRUE(logged("ERROR vellumtided::ipc: failed to bind unix socket path=" + path_ +
                     " error=Address already in use"));
}

TEST_F(IpcServerTest, MissingParentDirectoriesAreCreated) {
  // Has to be set before start_server, which reads path_; neither `a` nor `b` exists yet.
  path_ = dir_.file("a/b/agent.sock");
  start_server();
  FakeEngine engine(events_);
  Client c(path_);
  c.send_request(R"({"cmd":"status"})");
  EXPECT_EQ(c.read_reply(), R"({"ok":true,"message":"status"})");
}

}  // namespace
}  // namespace vt
