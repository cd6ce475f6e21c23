#include "cli/client.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "common/paths.h"
#include "common/protocol/frame.h"

namespace vt::cli {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kConnectBound{3};

// The agent does not bound its replies, and a session history of a few
// years (export, sessions) passes 1 MiB; 64 MiB is some 300,000 sessions.
constexpr uint32_t kMaxReplyLen = 64u << 20;
// The body is read in steps of this size, so a length announced and not
// sent costs no more memory than what arrived.
constexpr std::size_t kReadStep = 1u << 20;

Error connect_error(const std::string& path, const std::error_code& ec) {
  return Error(ec.message())
      .context("cannot connect to vellumtided \u2014 is it running?\n  socket: " + path);
}

Error io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return Error("unexpected end of file");
  return Error(ec.message());
}

awaitable<Result<IpcResponse>> exchange(const CliRequest& request) {
  // Written before connecting: a request the writer refuses (text that is
  // not UTF-8) never reaches the agent, not even as a connection.
  Result<std::string> body = serialize_cli_request(request);
  if (!body) co_return body.error();
  const std::string frame = make_frame(*body);

  auto executor = co_await asio::this_coro::executor;
  const std::string path = agent_socket_path();

  stream_protocol::socket socket(executor);
  stream_protocol::endpoint endpoint;
  try {
    endpoint = stream_protocol::endpoint(path);
  } catch (const asio::system_error& e) {  // a path longer than a socket address holds
    co_return connect_error(path, e.code());
  }
  asio::steady_timer connect_timer(executor, kConnectBound);
  auto connected = co_await (socket.async_connect(endpoint, as_tuple(use_awaitable)) ||
                             connect_timer.async_wait(as_tuple(use_awaitable)));
  if (connected.index() == 1) co_return Error("vellumtided not responding");
  const std::error_code connect_ec = std::get<0>(std::get<0>(connected));
  if (connect_ec) co_return connect_error(path, connect_ec);

  // Sends carry MSG_NOSIGNAL: a peer that has gone away is an EPIPE error
  // here, never a SIGPIPE that kills the tool.
  const auto written =
      co_await asio::async_write(socket, asio::buffer(frame), as_tuple(use_awaitable));
  if (std::get<0>(written)) co_return io_error(std::get<0>(written));

  std::array<uint8_t, 4> prefix{};
  const auto prefix_read =
      co_await asio::async_read(socket, asio::buffer(prefix), as_tuple(use_awaitable));
  if (std::get<0>(prefix_read)) co_return io_error(std::get<0>(prefix_read));
  const uint32_t len = decode_frame_len(prefix);
  if (len > kMaxReplyLen) co_return Error("response too large");
  std::string reply;
  while (reply.size() < len) {
    const std::size_t have = reply.size();
    const std::size_t step = std::min<std::size_t>(len - have, kReadStep);
    reply.resize(have + step);
    const auto body_read = co_await asio::async_read(
        socket, asio::buffer(reply.data() + have, step), as_tuple(use_awaitable));
    if (std::get<0>(body_read)) co_return io_error(std::get<0>(body_read));
  }
  co_return deserialize_ipc_response(reply);
}

awaitable<BoundedReply> bounded_exchange(const CliRequest& request,
                                         std::optional<std::chrono::milliseconds> bound) {
  // Awaited results are first stored in named variables: this compiler
  // mishandles co_await inside braced initialisers (double destruction).
  BoundedReply out;
  if (!bound) {
    Result<IpcResponse> reply = co_await exchange(request);
    out.reply = std::move(reply);
    co_return out;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *bound);
  auto outcome = co_await (exchange(request) || timer.async_wait(as_tuple(use_awaitable)));
  if (outcome.index() == 1) {
    out.timed_out = true;
    co_return out;
  }
  out.reply = std::move(std::get<0>(outcome));
  co_return out;
}

}  // namespace

std::string agent_socket_path() {
  return paths::socket_path();
}

std::vector<BoundedReply> ipc_round_trip_all(const std::vector<CliRequest>& requests,
                                             std::optional<std::chrono::milliseconds> bound) {
  asio::io_context io;
  std::vector<BoundedReply> results(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(io, bounded_exchange(requests[i], bound),
                   [&results, i](std::exception_ptr failure, BoundedReply reply) {
                     if (!failure) {
                       results[i] = std::move(reply);
                       return;
                     }
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       results[i] = BoundedReply{false, Error(e.what())};
                     } catch (...) {
                       results[i] = BoundedReply{false, Error("unexpected failure")};
                     }
                   });
  }
  io.run();
  return results;
}

Result<IpcResponse> ipc_round_trip(const CliRequest& request) {
  return std::move(ipc_round_trip_all({request}, std::nullopt).front().reply);
}

BoundedReply ipc_round_trip_bounded(const CliRequest& request, std::chrono::milliseconds bound) {
  return std::move(ipc_round_trip_all({request}, bound).front());
}

}  // namespace vt::cli
