/*
 * Serves the pairing port and starts the services around it. One accept loop gives each connection
 * its own strand and task; the task runs the timed exchange, logs the outcome and closes the
 * socket. The exchange reads a 4-byte length and a body, passes the body to process_pair_request
 * and writes back the reply, if there is one. The connection count is shared between the loop,
 * which adds, and the slots held by the tasks, which subtract. The port must be bound before the
 * Bonjour record is made, because the record names it.
 */
#include "agent/pair_listener/pair_listener.h"

#include <array>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "agent/pair_listener/bonjour_advert.h"
#include "agent/runtime/asio_runtime.h"
#include "common/log.h"
#include "common/protocol/frame.h"

namespace vt {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr const char* kTarget = "vellumtided::pair_listener";
constexpr const char* kTransportTarget = "vellumtided::transport";

std::string peer_text(const tcp::socket& sock) {
  std::error_code ec;
  const tcp::endpoint ep = sock.remote_endpoint(ec);
  // The peer may already have gone, in which case the socket has no remote endpoint to report.
  if (ec) return "unknown";
  const std::string ip = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  // An IPv6 address contains colons itself, so brackets set it apart from the port.
  return ep.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

awaitable<Status> write_pair_response(const PairResponse& response, tcp::socket& sock) {
  std::string body = response.to_json();
  const std::array<uint8_t, 4> prefix = encode_frame_len(body.size());
  std::error_code ec;
  co_await asio::async_write(sock, asio::buffer(prefix), asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    co_await asio::async_write(sock, asio::buffer(body), asio::redirect_error(use_awaitable, ec));
    // The body carries the push key and the relay secret.
    wipe_text(body);
    if (ec) co_return Error(ec.message()).context("write response body");
    co_return ok_status();
  }
  // The body was not sent, but it holds the same secrets and is wiped on this path too.
  wipe_text(body);
  co_return Error(ec.message()).context("write length prefix");
}

// The paired device_id, or why not.
awaitable<Result<std::string>> handle_pair_connection(tcp::socket& sock, const PairContext& ctx) {
  std::error_code ec;
  std::array<uint8_t, 4> prefix{};
  // Completes with all four bytes or with an error, so a peer that closes after two bytes ends up
  // in the branch below.
  co_await asio::async_read(sock, asio::buffer(prefix), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error(ec.message()).context("read length prefix");
  const uint32_t len = decode_frame_len(prefix);
  // Must come before the body is allocated: the length is the peer's word, and this caps how much
  // memory it can claim.
  if (auto bad = pair_length_error(len)) co_return *bad;

  std::string body(len, '\0');
  co_await asio::async_read(sock, asio::buffer(body), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error(ec.message()).context("read envelope body");

  // Runs without suspending, so the timer's handler, which shares the strand, cannot cut in
  // between pinning the phone and building the reply.
  PairExchange exchange = process_pair_request(body, ctx);
  if (exchange.reply) {
    Status written = co_await write_pair_response(*exchange.reply, sock);
    exchange.reply->wipe_secrets();
    // An error reply that cannot be written still ends with the refusal.
    if (!written.ok() && exchange.result.ok()) co_return written.error();
  }
  co_return exchange.result;
}

// One of the connections counted as served; gives its place back when the
// connection's task ends. Move-only, so that exactly one copy counts.
struct ConnectionSlot {
  // Takes over a count that the accept loop has already added; it does not add one itself.
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> a) : active(std::move(a)) {}
  // Moving a shared_ptr leaves the source null, so of all the slots a connection passes through,
  // just the last one subtracts.
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (active) active->fetch_sub(1);  // a moved-from slot holds nothing
  }
  std::shared_ptr<std::atomic<size_t>> active;
};

// The arguments are taken by value because the coroutine goes on after the loop's pass that
// started it has ended.
awaitable<void> pair_request_task(tcp::socket sock, PairContext ctx, PairListenerOptions options,
                                  ConnectionSlot /*slot: held until the task ends*/) {
  // Read up front, since the address may no longer be available once the peer has disconnected.
  const std::string peer = peer_text(sock);
  // The timer and the socket share this connection's strand, so closing the
  // socket from the timer cannot race the exchange.
  asio::steady_timer limit(co_await asio::this_coro::executor);
  bool timed_out = false;
  limit.expires_after(options.exchange_limit);
  limit.async_wait([&](std::error_code ec) {
    // An error here means the timer was cancelled because the exchange finished in time.
    if (ec) return;
    timed_out = true;
    // Aborts the read or write under way; the socket is closed below, after
    // the outcome is logged.
    std::error_code ignored;
    sock.cancel(ignored);
  });

  Result<std::string> outcome = co_await handle_pair_connection(sock, ctx);
  limit.cancel();
  // Tested first because the cancelled read or write comes back as an ordinary error and would
  // otherwise be logged as a rejection.
  if (timed_out) {
    log::warn(kTarget, "pair request timed out", {{"peer", peer}});
  } else if (outcome.ok()) {
    log::info(kTarget, "pairing complete", {{"peer", peer}, {"device_id", *outcome}});
  } else {
    log::warn(kTarget, "pair request rejected",
              {{"peer", peer}, {"error", outcome.error().message()}});
  }
  std::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  // Let the cancelled timer's handler run before `timed_out` goes away.
  asio::steady_timer settle(co_await asio::this_coro::executor);
  // A wait of zero still goes through the executor, so this coroutine gives up the strand once and
  // the handler, which refers to its locals, can finish.
  settle.expires_after(std::chrono::milliseconds(0));
  std::error_code ec;
  co_await settle.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Completion handler of the spawned coroutines; the pointer is null when one ended without an
// exception.
void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kTarget, "pair request task failed", {{"error", ex.what()}});
  } catch (...) {
    log::error(kTarget, "pair request task failed", {{"error", "unknown exception"}});
  }
}

awaitable<void> pair_accept_loop(asio::io_context& io, std::shared_ptr<tcp::acceptor> acceptor,
                                 PairContext ctx, PairListenerOptions options) {
  auto active = std::make_shared<std::atomic<size_t>>(0);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    auto strand = asio::make_strand(io);
    tcp::socket sock(strand);
    std::error_code ec;
    co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // The acceptor was closed or cancelled, so there is nothing left to wait for.
      if (ec == asio::error::operation_aborted) co_return;
      log::error(kTarget, "pair listener accept failed", {{"error", ec.message()}});
      // Without the pause, an error that persists would make the loop spin and flood the log.
      pause.expires_after(kPairAcceptRetryDelay);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // This loop alone raises the count, so it cannot grow between the test and the addition below.
    // A task ending in the meantime only lowers it.
    if (active->load() >= options.max_connections) {
      log::debug(kTarget, "pair connection dropped — too many at once",
                 {{"peer", peer_text(sock)}});
      sock.close(ec);
      continue;
    }
    active->fetch_add(1);
    // The task runs on the strand its socket was made with, which keeps the socket, the timer and
    // the coroutine from running at the same time.
    asio::co_spawn(strand, pair_request_task(std::move(sock), ctx, options, ConnectionSlot{active}),
                   log_task_failure);
  }
}

}  // namespace

Result<uint16_t> start_pair_listener(asio::io_context& io, const std::string& address,
                                     PairContext ctx, PairListenerOptions options) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  std::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (!ec) {
    const tcp::endpoint endpoint(ip, 0);
    acceptor->open(endpoint.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first error for the log.
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    log::error(kTransportTarget, "transport: pair listener bind failed", {{"error", ec.message()}});
    return Error(ec.message());
  }
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  const uint16_t port = ec ? 0 : bound.port();
  log::info(kTransportTarget, "pair listener up", {{"port", port}});
  // The coroutine holds its own reference to the acceptor, which stays open after this function
  // returns.
  asio::co_spawn(io, pair_accept_loop(io, acceptor, std::move(ctx), options), log_task_failure);
  return port;
}

void spawn_pairing_services(Runtime& runtime, std::shared_ptr<PairingManager> pairing, SharedDb db,
                            uint16_t tls_port, std::shared_ptr<ConnectionRegistry> links) {
  const std::string mac_uuid = pairing->mac_uuid();
  PairContext ctx{pairing, std::move(db), relay_secret_keychain(pairing->keychain()),
                  std::move(links)};
  auto port = start_pair_listener(io_context(runtime), "0.0.0.0", std::move(ctx));
  const uint16_t pair_port = port.ok() ? *port : 0;
  // Offers are made only while this port serves.
  pairing->set_pairing_port(pair_port);
  // The record stays until the runtime stops.
  runtime.spawn_blocking([mac_uuid, tls_port, pair_port, stop = runtime.stop_token()] {
    BonjourHooks hooks;
    // The reference is to the copy of the token inside the enclosing closure, which outlives the
    // call below. When the runtime stops, park returns and the record is withdrawn.
    hooks.park = [&stop] { sleep_unless_stopped(stop, std::chrono::milliseconds::max()); };
    advertise_bonjour(mac_uuid, tls_port, pair_port, hooks);
  });
}

}  // namespace vt
