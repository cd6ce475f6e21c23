#include "agent/ipc/ipc_server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "agent/runtime/asio_runtime.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/protocol/frame.h"
#include "common/protocol/messages.h"
#include "platform/fs/files.h"
#include "platform/socket/unix_socket.h"

namespace vt {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using Local = asio::local::stream_protocol;

constexpr const char* kTarget = "vellumtided::ipc";

// While the event channel is full a connection retries its hand-off after
// this pause instead of blocking a worker thread.
constexpr std::chrono::milliseconds kFullChannelRetry{2};

// Room for the first read of a request body; every request of the tool fits.
constexpr size_t kFirstBodyRead = 4096;

// Lets the engine's thread wake a connection that waits for its reply: the
// one-shot's ready callback cancels the connection's timer on the
// connection's strand, but only while the connection still exists.
class ReplyWaiter {
 public:
  // `strand` is the connection's own strand executor.
  explicit ReplyWaiter(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

  asio::steady_timer& timer() { return timer_; }

  // Any thread.
  void wake(const std::shared_ptr<ReplyWaiter>& self) {
    std::lock_guard<std::mutex> g(mu_);
    if (!live_) return;
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }

  // The connection is done; later wake-ups post nothing.
  void retire() {
    std::lock_guard<std::mutex> g(mu_);
    live_ = false;
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::mutex mu_;
  bool live_ = true;
};

struct RetireOnExit {
  std::shared_ptr<ReplyWaiter> waiter;
  ~RetireOnExit() { waiter->retire(); }
};

// Reads one whole request; on failure returns false with the error text.
awaitable<bool> read_request(Local::socket& sock, CliRequest* out, std::string* error) {
  std::error_code ec;
  std::array<uint8_t, 4> prefix{};
  co_await asio::async_read(sock, asio::buffer(prefix), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    *error = ec.message();
    co_return false;
  }
  const uint32_t len = decode_frame_len(prefix);
  if (len > kMaxIpcFrameLen) {
    *error = "IPC message too large (" + std::to_string(len) + " bytes)";
    co_return false;
  }
  // The buffer grows with the bytes that actually arrive, never ahead of
  // them by more than what has arrived (or kFirstBodyRead): a peer that
  // announces a megabyte and sends nothing costs the agent next to nothing.
  std::string body;
  size_t got = 0;
  while (got < len) {
    const size_t room = std::min<size_t>(len - got, std::max(got, kFirstBodyRead));
    body.resize(got + room);
    const size_t n = co_await sock.async_read_some(asio::buffer(body.data() + got, room),
                                                   asio::redirect_error(use_awaitable, ec));
    if (ec) {
      *error = ec.message();
      co_return false;
    }
    got += n;
  }
  body.resize(got);
  auto parsed = parse_cli_request(body);
  if (!parsed.ok()) {
    *error = parsed.error().message();
    co_return false;
  }
  *out = std::move(parsed.value());
  co_return true;
}

// Puts the request into the event channel; waits (without blocking the
// thread) while the channel is full, but not past `deadline`. Says whether
// the request entered the channel, the channel was closed, or the deadline
// came first (the request then never reaches the engine).
enum class HandOff { kQueued, kClosed, kTimedOut };

awaitable<HandOff> hand_off(const CliRequest& request, const EventSender& events,
                            asio::steady_timer& pause, asio::steady_timer::time_point deadline,
                            OneShot<IpcResponse>::Receiver* reply) {
  while (true) {
    auto [tx, rx] = OneShot<IpcResponse>::make();
    if (events->try_send(AgentEvent(event::Ipc{request, std::move(tx)}))) {
      *reply = std::move(rx);
      co_return HandOff::kQueued;
    }
    if (events->closed()) co_return HandOff::kClosed;
    const auto now = asio::steady_timer::clock_type::now();
    if (now >= deadline) co_return HandOff::kTimedOut;
    pause.expires_at(std::min(now + kFullChannelRetry, deadline));
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> ipc_connection_task(Local::socket sock, EventSender events,
                                    IpcServerOptions options) {
  const uint32_t own = options.own_uid.value_or(sock::own_uid());
  auto peer = sock::peer_credentials(sock.native_handle());
  if (!peer.ok() || !sock::peer_uid_allowed(peer->uid, own)) {
    log::debug(kTarget, "IPC peer refused",
               {{"uid", peer.ok() ? std::to_string(peer->uid) : peer.error().message()}});
    co_return;
  }

  CliRequest request;
  std::string error;
  if (!co_await read_request(sock, &request, &error)) {
    log::debug(kTarget, "IPC read error", {{"error", error}});
    co_return;
  }

  // The whole wait, hand-off included, counts from here: a full channel
  // uses up the same time an engine that does not answer would.
  const auto deadline = asio::steady_timer::clock_type::now() + options.reply_wait;
  auto waiter = std::make_shared<ReplyWaiter>(co_await asio::this_coro::executor);
  RetireOnExit retire{waiter};
  OneShot<IpcResponse>::Receiver rx;
  const HandOff handed = co_await hand_off(request, events, waiter->timer(), deadline, &rx);
  if (handed == HandOff::kClosed) co_return;

  IpcResponse reply;
  if (handed == HandOff::kTimedOut) {
    reply = IpcResponse::error("agent timed out");
  } else {
    waiter->timer().expires_at(deadline);
    rx.on_ready([waiter] { waiter->wake(waiter); });
    if (!rx.ready()) {
      std::error_code ec;
      co_await waiter->timer().async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (!rx.ready()) {
      reply = IpcResponse::error("agent timed out");
    } else if (auto value = rx.take()) {
      reply = std::move(*value);
    } else {
      reply = IpcResponse::error("agent dropped response channel");
    }
  }
  // Dropping the receiver now discards an answer that comes later.
  rx = OneShot<IpcResponse>::Receiver();

  const std::string frame = make_frame(reply.to_json());
  std::error_code ec;
  co_await asio::async_write(sock, asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
  // The socket closes when it goes out of scope; write errors are ignored.
}

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kTarget, "IPC connection task failed", {{"error", ex.what()}});
  } catch (...) {
    log::error(kTarget, "IPC connection task failed", {{"error", "unknown exception"}});
  }
}

awaitable<void> accept_loop(asio::io_context& io, std::shared_ptr<Local::acceptor> acceptor,
                            EventSender events, IpcServerOptions options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    auto strand = asio::make_strand(io);
    std::error_code ec;
    Local::socket sock(strand);
    co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      log::error(kTarget, "IPC accept error", {{"error", ec.message()}});
      pause.expires_after(kIpcAcceptRetryDelay);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    asio::co_spawn(strand, ipc_connection_task(std::move(sock), events, options), log_task_failure);
  }
}

// Binds and listens at `path` with the socket file private to this user;
// returns the failure's text, or empty.
std::string bind_listener(Local::acceptor& acceptor, const std::string& path) {
  std::error_code ec;
  Local::endpoint endpoint;
  try {
    endpoint = Local::endpoint(path);
  } catch (const std::system_error& e) {
    return e.code().message();  // a path too long for a socket address
  }
  acceptor.open(Local(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return ec.message();
  auto mode = sock::set_file_mode(path, kIpcSocketMode);
  if (!mode.ok()) {
    (void)sock::remove_path(path);
    return mode.error().message();
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  return "";
}

}  // namespace

void ipc_server_task(asio::io_context& io, const std::string& socket_path, EventSender events,
                     IpcServerOptions options) {
  // Only a socket left by an earlier run is removed; a regular file or a
  // directory at the path stays and the bind below fails.
  if (sock::is_socket_file(socket_path)) (void)sock::remove_path(socket_path);
  const std::string parent = fs::parent_dir(socket_path);
  if (!parent.empty()) (void)fs::create_dirs(parent, 0777);

  auto acceptor = std::make_shared<Local::acceptor>(io);
  std::string failure = bind_listener(*acceptor, socket_path);
  if (!failure.empty()) {
    log::error(kTarget, "failed to bind unix socket", {{"path", socket_path}, {"error", failure}});
    return;  // `events` is released here
  }
  log::info(kTarget, "IPC server listening", {{"socket", socket_path}});
  asio::co_spawn(io, accept_loop(io, acceptor, std::move(events), options), log_task_failure);
}

void ipc_server_task(Runtime& runtime, const std::string& socket_path, EventSender events,
                     IpcServerOptions options) {
  ipc_server_task(io_context(runtime), socket_path, std::move(events), options);
}

}  // namespace vt
