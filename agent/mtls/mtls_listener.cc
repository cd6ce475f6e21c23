/*
 * Accepts phone connections over mutual TLS, turns their length-prefixed frames into engine events
 * and writes queued frames back. Setup builds the TLS configuration, binds and starts the accept
 * loop; each accepted socket gets its own strand, on which its handshake, reader and writer run,
 * so connection state needs no lock. A connection enters the registry only after its certificate
 * matches a pinned device. Other threads reach it through its link, whose callbacks post to that
 * strand. When the reader ends, it stops the queue, takes the link out of the registry and closes
 * the socket.
 */
#include "agent/mtls/mtls_listener.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "agent/mtls/mtls_server_config.h"
#include "agent/proto/command.h"
#include "agent/runtime/asio_runtime.h"
#include "common/decimal.h"
#include "common/log.h"

namespace vt {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "vellumtided::transport";
// While the event channel is full a reader retries its hand-off after this
// pause instead of blocking a worker thread.
constexpr std::chrono::milliseconds kFullChannelRetry{2};

// Shared by the accept loop and the connection coroutines, each holding a shared_ptr, so it lasts
// as long as the last of them.
struct Listener {
  std::shared_ptr<TlsServer> tls;
  EventSender events;
  std::shared_ptr<ConnectionRegistry> registry;
  std::chrono::milliseconds handshake_limit;
  sock::TcpKeepalive keepalive;
  std::function<void(const std::string&)> before_register;
  // Counted from accept until the handshake ends; atomic because connections run on different
  // strands.
  std::atomic<size_t> handshaking{0};
};

// One accepted phone connection. Every member is used on the connection's
// strand only.
struct Connection {
  // Creating the TLS stream can throw, which the accept loop catches. The timers take the strand
  // as executor, so their handlers run on it as well.
  Connection(asio::any_io_executor ex, tcp::socket sock, asio::ssl::context& ctx, std::string p)
      : strand(ex),
        stream(std::move(sock), ctx),
        wake(ex),
        pause(ex),
        deadline(ex),
        peer(std::move(p)) {}
  // The note is declared after the stream and so is destroyed before it; clearing the slot keeps
  // the TLS object from pointing at a dead note, even when the handshake coroutine was destroyed
  // half-way.
  ~Connection() { SSL_set_ex_data(stream.native_handle(), verify_note_index(), nullptr); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Errors are dropped, so a second call does no harm. Closing makes a pending read, write or
  // handshake complete with an error, which is how those coroutines are brought to an end.
  void close_socket() {
    std::error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
  }

  asio::any_io_executor strand;
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer wake;      // the writer's wait for news of its queue
  asio::steady_timer pause;     // the reader's retry while the event channel is full
  asio::steady_timer deadline;  // the handshake's time limit
  std::string peer;
  VerifyNote note;
  bool handshaking = true;
  bool handshake_timed_out = false;
};

// Gives back a handshake slot once, however the handshake ends.
class HandshakeSlot {
 public:
  // Takes over a count the accept loop has already added; it adds nothing itself.
  explicit HandshakeSlot(std::atomic<size_t>& count) : count_(&count) {}
  ~HandshakeSlot() { release(); }
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  // Clearing the pointer turns the destructor's later call into a no-op, so the count drops by one
  // and not by two.
  void release() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
  }

 private:
  std::atomic<size_t>* count_;
};

// Completion handler for the spawned coroutines; a null pointer means the coroutine returned
// normally.
void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kTarget, "mTLS connection task failed", {{"error", ex.what()}});
  } catch (...) {
    log::error(kTarget, "mTLS connection task failed", {{"error", "unknown exception"}});
  }
}

// Hands one event to the engine, waiting (without blocking the thread)
// while the channel is full. False when the channel is closed.
// `make` builds the event afresh for each try (a failed try consumes it).
awaitable<bool> send_event(asio::steady_timer& pause, const EventSender& events,
                           std::function<AgentEvent()> make) {
  while (true) {
    // The closed test follows a failed try because a full channel and a closed one fail alike
    // here. While this loops the caller reads no further frame, so a full channel slows the phone
    // down through TCP flow control.
    if (events->try_send(make())) co_return true;
    if (events->closed()) co_return false;
    pause.expires_after(kFullChannelRetry);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

// The connection's one writer once the handshake is over, so frames cannot interleave on the
// stream. It tries to pop before it tests for closed, so that frames still in a closed queue can
// go out first.
awaitable<void> frame_writer_task(std::shared_ptr<Connection> conn,
                                  std::shared_ptr<LiveLink> link) {
  FrameQueue& queue = link->queue();
  std::vector<uint8_t> out;
  while (true) {
    if (std::optional<Frame> frame = queue.try_pop()) {
      const auto len = static_cast<uint32_t>(frame->bytes.size());
      // The length goes out big-endian: 300 bytes is 0x0000012C and is sent as 00 00 01 2C, the
      // form the reader decodes.
      out.assign({static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                  static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
      out.insert(out.end(), frame->bytes.begin(), frame->bytes.end());
      std::error_code ec;
      co_await asio::async_write(conn->stream, asio::buffer(out),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (queue.closed()) break;
    // A push, close or stop cancels this wait through the queue's wake-up,
    // posted to this strand, so it cannot slip in between the check above
    // and the wait.
    conn->wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    // Cancellation is the normal way out of this wait, so its error is ignored and the queue is
    // looked at again.
    co_await conn->wake.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // Later pushes fail at once instead of filling a queue nobody drains.
  queue.stop();
}

// Ends the connection's reader and writer from any thread.
std::shared_ptr<LiveLink> make_link(const std::shared_ptr<Connection>& conn) {
  // The callbacks hold the connection weakly, so a link somebody still keeps does not hold a
  // finished connection's socket open. The strand is copied because they may run after the
  // connection is gone.
  std::weak_ptr<Connection> weak = conn;
  asio::any_io_executor strand = conn->strand;
  auto link = std::make_shared<LiveLink>([weak, strand] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) c->close_socket();
    });
  });
  link->queue().set_wakeup([weak, strand] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) c->wake.cancel();
    });
  });
  return link;
}

// The handshake under its time limit; the failure's text, or empty.
awaitable<std::string> handshake(const std::shared_ptr<Connection>& conn,
                                 std::chrono::milliseconds limit) {
  // The slot points to this connection's note during the handshake, so that a refusal noted there
  // can be reported below.
  SSL_set_ex_data(conn->stream.native_handle(), verify_note_index(), &conn->note);
  conn->deadline.expires_after(limit);
  conn->deadline.async_wait([conn](std::error_code ec) {
    // A timer that expired just before cancel() can still deliver its handler without an error;
    // the handshaking flag tells it that it came too late.
    if (ec || !conn->handshaking) return;
    conn->handshake_timed_out = true;
    conn->close_socket();
  });
  std::error_code ec;
  co_await conn->stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, ec));
  conn->handshaking = false;
  conn->deadline.cancel();
  SSL_set_ex_data(conn->stream.native_handle(), verify_note_index(), nullptr);
  // Tested before the error code: a handshake that completed just as the timer fired has no error
  // but a closed socket, and otherwise the closing would show up as a less telling error.
  if (conn->handshake_timed_out) co_return "handshake timed out";
  if (!ec) co_return "";
  // The note's reason is preferred to the library's general message.
  if (!conn->note.failure.empty()) co_return conn->note.failure;
  co_return ec.message();
}

awaitable<void> mtls_connection_task(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<Listener> listener) {
  HandshakeSlot slot(listener->handshaking);
  const std::string failure = co_await handshake(conn, listener->handshake_limit);
  // Given back now rather than at the end of the coroutine, so that connected phones do not count
  // against the handshake limit.
  slot.release();
  if (!failure.empty()) {
    log::warn(kTarget, "mTLS handshake failed", {{"peer", conn->peer}, {"error", failure}});
    conn->close_socket();
    co_return;
  }

  // The list may have changed since the handshake's check.
  const std::vector<uint8_t> peer_cert =
      der_of(SSL_get0_peer_certificate(conn->stream.native_handle()));
  const std::optional<std::string> pinned = listener->tls->verifier.pinned_device(peer_cert);
  if (!pinned) {
    log::warn(kTarget, "mTLS handshake ok but no pinned peer cert matched — connection unusable",
              {{"peer", conn->peer}});
    conn->close_socket();
    co_return;
  }
  // Refers into `pinned`, which lives in the coroutine frame and so outlasts the event builders
  // that capture it.
  const std::string& device_id = *pinned;

  std::shared_ptr<LiveLink> link = make_link(conn);
  if (listener->before_register) listener->before_register(device_id);
  listener->registry->insert(device_id, link);
  // A removal or re-pairing that took the pin away after the check above
  // may have dropped the device's links before this insert: look again, now
  // that any later drop is sure to see this link.
  if (listener->tls->verifier.pinned_device(peer_cert) != device_id) {
    // An empty result compares unequal as well, so this branch covers both a lost pin and a
    // certificate now tied to another device.
    link->queue().stop();
    // Compares the link itself, so a newer connection of the same device that has replaced this
    // one stays registered.
    listener->registry->remove_if_current(device_id, link.get());
    log::warn(kTarget, "mTLS peer cert unpinned while registering — connection closed",
              {{"peer", conn->peer}, {"device_id", device_id}});
    conn->close_socket();
    co_return;
  }
  log::info(kTarget, "transport: mTLS connection registered", {{"device_id", device_id}});
  log::info(kTarget, "mTLS handshake ok — registered",
            {{"peer", conn->peer}, {"device_id", device_id}});

  // The writer runs before the engine hears of the phone, so the engine's
  // replay can always drain into the connection.
  asio::co_spawn(conn->strand, frame_writer_task(conn, link), log_task_failure);
  (void)co_await send_event(conn->pause, listener->events,
                            [&device_id] { return AgentEvent(event::PhoneConnected{device_id}); });

  while (true) {
    std::error_code ec;
    std::array<uint8_t, 4> prefix{};
    co_await asio::async_read(conn->stream, asio::buffer(prefix),
                              asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    // Each byte is widened to unsigned before the shift; a plain uint8_t would promote to signed
    // int, where 0x80 << 24 does not fit. 00 01 00 00 gives 65536.
    const uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                         (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    // Checked before the body is allocated, since four bytes can announce almost 4 GiB.
    if (len > kMaxPhoneFrameLen) {
      log::warn(kTarget, "transport frame too large — closing", {{"len", len}});
      break;
    }
    std::vector<uint8_t> body(len);
    // An empty frame skips the read and is decoded as an empty body.
    if (len > 0) {
      co_await asio::async_read(conn->stream, asio::buffer(body),
                                asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    Result<v1::Command> command = v1::Command::decode(body);
    if (!command.ok()) {
      log::warn(kTarget, "transport: decode failed — closing",
                {{"error", command.error().message()}});
      break;
    }
    // The event builder copies from this reference on each try; `command` stays alive while the
    // coroutine is suspended in the hand-off.
    const v1::Command& decoded = command.value();
    if (!co_await send_event(conn->pause, listener->events,
                             [&decoded] { return AgentEvent(event::PhoneCommand{decoded}); })) {
      // The event channel is closed, so no later command could be delivered either.
      break;
    }
  }

  // Every break above ends up here. The queue is stopped before the link leaves the registry, so a
  // sender that still finds the link does not queue frames for a dead connection.
  link->queue().stop();
  log::info(kTarget, "mTLS session ended cleanly",
            {{"peer", conn->peer}, {"device_id", device_id}});
  // False when a newer connection has taken the device's place; its entry is left alone.
  if (listener->registry->remove_if_current(device_id, link.get())) {
    log::info(kTarget, "transport: mTLS connection deregistered", {{"device_id", device_id}});
  }
  // Also fails a write the writer still has in flight, which lets that coroutine end.
  conn->close_socket();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  // IPv6 addresses contain colons themselves, so brackets keep the port apart.
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Runs until the acceptor is cancelled or closed; other accept errors are logged and retried. It
// holds the acceptor's shared_ptr, which keeps the listening socket open after setup returns.
awaitable<void> accept_loop(asio::io_context& io, std::shared_ptr<tcp::acceptor> acceptor,
                            std::shared_ptr<Listener> listener) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    // Made before the accept because a socket takes its executor when it is constructed.
    asio::any_io_executor strand = asio::make_strand(io);
    tcp::socket sock(strand);
    std::error_code ec;
    co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      log::error(kTarget, "transport: accept error", {{"error", ec.message()}});
      // Without the pause a lasting error, such as running out of descriptors, would spin this
      // loop.
      pause.expires_after(kPhoneAcceptRetryDelay);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Fails when the phone is already gone; the connection goes on under the name "unknown" and
    // its handshake reports the trouble.
    const tcp::endpoint remote = sock.remote_endpoint(ec);
    std::string peer = ec ? std::string("unknown") : endpoint_text(remote);
    // A phone that vanishes without closing is found dead by the probes.
    if (Status kept = sock::set_tcp_keepalive(sock.native_handle(), listener->keepalive);
        !kept.ok()) {
      log::warn(kTarget, "transport: keepalive not set — a vanished phone may go unnoticed",
                {{"peer", peer}, {"error", kept.error().message()}});
    }
    // fetch_add returns the old count: with a limit of 8, an old value of 7 is admitted as the
    // eighth and an old value of 8 is refused and taken back.
    if (listener->handshaking.fetch_add(1) >= kMaxHandshakes) {
      listener->handshaking.fetch_sub(1);
      log::warn(kTarget, "mTLS handshake failed",
                {{"peer", peer}, {"error", "too many handshakes in progress"}});
      sock.close(ec);
      continue;
    }
    std::shared_ptr<Connection> conn;
    try {
      conn = std::make_shared<Connection>(strand, std::move(sock), listener->tls->ctx, peer);
    } catch (const std::exception& e) {
      // No HandshakeSlot exists yet, so the count is given back by hand; the socket closes as its
      // owner goes out of scope.
      listener->handshaking.fetch_sub(1);
      log::warn(kTarget, "mTLS handshake failed", {{"peer", peer}, {"error", e.what()}});
      continue;
    }
    asio::co_spawn(strand, mtls_connection_task(std::move(conn), listener), log_task_failure);
  }
}

// Binds and listens; the failure's text, or empty.
std::string bind_listener(tcp::acceptor& acceptor, const std::string& address, uint16_t port) {
  std::error_code ec;
  // Accepts numeric addresses only; a host name is an error, not a lookup.
  const asio::ip::address addr = asio::ip::make_address(address, ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(addr, port);
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted agent bind while connections of the previous run linger in TIME_WAIT. From
  // here on each step runs only if the one before succeeded, so the first error is the one
  // returned.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec ? ec.message() : "";
}

}  // namespace

Result<sock::TcpKeepalive> phone_keepalive_from_env() {
  sock::TcpKeepalive keepalive;
  const char* raw = std::getenv("VELLUMTIDE_PHONE_KEEPALIVE_S");
  if (raw == nullptr) return keepalive;
  const std::optional<uint32_t> secs = parse_u32_decimal(raw);
  // A value out of range is refused, not clamped. "7" sets both the idle time and the probe
  // interval to 7 seconds.
  if (!secs || *secs < 1 || *secs > 30) {
    return Error("VELLUMTIDE_PHONE_KEEPALIVE_S is not a number of seconds (1-30): '" +
                 std::string(raw) + "'");
  }
  keepalive.idle = std::chrono::seconds(*secs);
  keepalive.interval = std::chrono::seconds(*secs);
  return keepalive;
}

Result<uint16_t> phone_port_from_env() {
  const char* raw = std::getenv("VELLUMTIDE_PHONE_PORT");
  if (raw == nullptr) return kPhonePort;
  const std::string_view text(raw);
  uint32_t value = 0;
  // Five digits reach at most 99999, so "65536" gets through here and fails the range test below.
  // Longer text leaves ok false, whatever value the loop then computes.
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || value > 65535) {
    return Error("VELLUMTIDE_PHONE_PORT is not a port number (0-65535): '" + std::string(text) +
                 "'");
  }
  return static_cast<uint16_t>(value);
}

// Returns the bound port, or 0 after logging why nothing listens. For port and keepalive an
// explicit option wins over the environment, which is then not read at all.
uint16_t transport_listeners_task(asio::io_context& io, std::shared_ptr<PairingManager> pairing,
                                  EventSender events, std::shared_ptr<ConnectionRegistry> registry,
                                  PhoneListenerOptions options) {
  auto tls = build_mtls_server_config(std::move(pairing));
  if (!tls.ok()) {
    log::error(kTarget, "transport: cannot build TLS config", {{"error", tls.error().message()}});
    return 0;
  }

  uint16_t port = kPhonePort;
  if (options.port) {
    port = *options.port;
  } else if (auto from_env = phone_port_from_env(); from_env.ok()) {
    port = *from_env;
  } else {
    log::error(kTarget, "transport: bind failed", {{"error", from_env.error().message()}});
    return 0;
  }

  sock::TcpKeepalive keepalive;
  if (options.keepalive) {
    keepalive = *options.keepalive;
  } else if (auto from_env = phone_keepalive_from_env(); from_env.ok()) {
    keepalive = *from_env;
  } else {
    log::error(kTarget, "transport: bind failed", {{"error", from_env.error().message()}});
    return 0;
  }

  auto acceptor = std::make_shared<tcp::acceptor>(io);
  if (std::string failure = bind_listener(*acceptor, options.address, port); !failure.empty()) {
    log::error(kTarget, "transport: bind failed", {{"port", port}, {"error", failure}});
    return 0;
  }
  std::error_code ec;
  // Asked of the socket because port 0 lets the system choose a free one.
  const uint16_t bound = acceptor->local_endpoint(ec).port();
  log::info(kTarget, "mTLS listener up", {{"port", bound}});

  auto listener = std::make_shared<Listener>();
  listener->tls = std::move(tls).value();
  listener->events = std::move(events);
  listener->registry = std::move(registry);
  listener->handshake_limit = options.handshake_limit;
  listener->keepalive = keepalive;
  listener->before_register = std::move(options.before_register);
  asio::co_spawn(io, accept_loop(io, acceptor, std::move(listener)), log_task_failure);

  if (options.on_listening) {
    // The listener is already up, so an exception from the callback is logged and phones can still
    // connect.
    try {
      options.on_listening(bound);
    } catch (const std::exception& e) {
      log::error(kTarget, "transport: starting the pairing services failed", {{"error", e.what()}});
    }
  }
  return bound;
}

// Runs the same setup on the runtime's own I/O context.
uint16_t transport_listeners_task(Runtime& runtime, std::shared_ptr<PairingManager> pairing,
                                  EventSender events, std::shared_ptr<ConnectionRegistry> registry,
                                  PhoneListenerOptions options) {
  return transport_listeners_task(io_context(runtime), std::move(pairing), std::move(events),
                                  std::move(registry), std::move(options));
}

}  // namespace vt
