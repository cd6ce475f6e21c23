// Round trips through the control socket (one connection per request, as the
// tool makes them) against the real session engine, beside a bare
// Unix-socket echo of the same frame measured in the same run, so the cost
// of the protocol, the hand-off and the engine shows as a ratio.
//
//   build/bench/ipc_roundtrip_perftest [requests-per-client]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "agent/ipc/ipc_server.h"
#include "agent/session/testing/engine_harness.h"
#include "bench/load/bench_args.h"
#include "common/log.h"
#include "common/protocol/frame.h"
#include "common/protocol/messages.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;
using Local = asio::local::stream_protocol;

// Bare echo: reads one frame and writes it back, then closes.
asio::awaitable<void> echo_connection(Local::socket sock) {
  // The body's size is known only from this 4-byte prefix, so it is read first; async_read
  // completes once all 4 bytes are in, or with an error.
  std::array<uint8_t, 4> prefix{};
  std::error_code ec;
  co_await asio::async_read(sock, asio::buffer(prefix),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string body(decode_frame_len(prefix), '\0');
  co_await asio::async_read(sock, asio::buffer(body),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::string frame = make_frame(body);
  co_await asio::async_write(sock, asio::buffer(frame),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Each connection gets its own strand and a detached coroutine, so a slow client does not hold up
// the next accept. The loop ends at the first accept error.
asio::awaitable<void> echo_server(asio::io_context& io, std::shared_ptr<Local::acceptor> acc) {
  while (true) {
    auto strand = asio::make_strand(io);
    Local::socket sock(strand);
    std::error_code ec;
    co_await acc->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(strand, echo_connection(std::move(sock)), asio::detached);
  }
}

// One exchange on a fresh connection; returns its duration in microseconds.
double round_trip(const std::string& path, const std::string& frame) {
  // The clock runs from before the socket exists until the whole body is in. The return expression
  // reads it before the locals are destroyed, so closing the socket is not counted.
  const auto start = Clock::now();
  asio::io_context io;
  Local::socket sock(io);
  // The overloads used here throw on failure. On a thread of run() nothing catches that, so a
  // failed exchange ends the process instead of entering the samples.
  sock.connect(Local::endpoint(path));
  asio::write(sock, asio::buffer(frame));
  std::array<uint8_t, 4> prefix{};
  asio::read(sock, asio::buffer(prefix));
  std::string body(decode_frame_len(prefix), '\0');
  asio::read(sock, asio::buffer(body));
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
  double median_us;
  double p99_us;
  double per_second;
};

// Needs at least one sample in total, because the index clamp below computes all.size() - 1.
Figures run(const std::string& path, const std::string& frame, int clients, int per_client) {
  std::vector<std::vector<double>> samples(clients);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // `c` is captured by value because the loop goes on changing it. Each thread appends to its
    // own inner vector and the outer one keeps its size, so no lock is needed.
    threads.emplace_back([&, c] {
      samples[c].reserve(per_client);
      for (int i = 0; i < per_client; ++i) samples[c].push_back(round_trip(path, frame));
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // Picks from the sorted samples by truncated index: of 40 samples, 0.5 gives index 20 and 0.99
  // gives 39.6, cut to 39. The clamp keeps the index inside the vector.
  auto at = [&](double q) {
    return all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))];
  };
  return {at(0.5), at(0.99), static_cast<double>(all.size()) / seconds};
}

int main_impl(int argc, char** argv) {
  bench::BenchArgs args(argc, argv, "ipc_roundtrip_perftest",
                        "[requests-per-client] (1 to 1000000)");
  int per_client = 400;
  // The limit also keeps per_client * 4, computed further down, well within an int.
  if (args.next()) per_client = static_cast<int>(args.number(args.arg(), 1'000'000));
  if (args.next()) args.fail("unexpected argument: " + args.arg());
  // The real engine, fed by its own thread as the main loop would.
  testing::EngineHarness harness;
  harness.start_engine();
  const std::string dir = harness.dir;  // removed with the harness
  log::set_output_for_test([](const std::string&) {});

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const std::string agent_path = dir + "/agent.sock";
  const std::string echo_path = dir + "/echo.sock";
  // Both sockets are bound and listening before the pool starts, so the first client can connect
  // at once.
  ipc_server_task(io, agent_path, harness.events);
  auto echo_acc = std::make_shared<Local::acceptor>(io, Local::endpoint(echo_path));
  asio::co_spawn(io, echo_server(io, echo_acc), asio::detached);

  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&] { io.run(); });

  std::atomic<bool> stop{false};
  // Handles events on this one thread. The wait ends after 50 ms at the latest, so `stop` is
  // looked at even when no request comes.
  std::thread engine([&] {
    while (!stop) {
      harness.events->wait_for(std::chrono::milliseconds(50));
      while (auto ev = harness.events->try_recv()) harness.engine().handle_event(std::move(*ev));
    }
  });

  struct Row {
    const char* name;
    std::string path;
    std::string frame;
  };
  // The echo row must stay first: its median is the divisor for the rows after it, and its frame
  // also serves the warm-up.
  const Row rows[] = {
      {"echo", echo_path, make_frame(serialize_cli_request(cli_request::Status{}).value())},
      {"status", agent_path, make_frame(serialize_cli_request(cli_request::Status{}).value())},
      {"get_version", agent_path,
       make_frame(serialize_cli_request(cli_request::GetVersion{}).value())},
  };

  std::printf("control socket round trips, one connection per request, %u io threads\n", workers);
  std::printf("%-12s %8s %12s %10s %12s %14s\n", "request", "clients", "median_us", "p99_us",
              "req_per_s", "median/echo");
  for (int clients : {1, 32}) {
    // With the default of 400, a single client makes 1600 requests and 32 clients make 400 each,
    // 12,800 in all; the warm-up makes a tenth of that.
    const int n = clients == 1 ? per_client * 4 : per_client;
    (void)run(echo_path, rows[0].frame, clients, std::max(1, n / 10));  // warm-up
    double echo_median = 0;
    for (const Row& row : rows) {
      Figures f = run(row.path, row.frame, clients, n);
      if (std::string(row.name) == "echo") echo_median = f.median_us;
      std::printf("%-12s %8d %12.1f %10.1f %12.0f %14.2f\n", row.name, clients, f.median_us,
                  f.p99_us, f.per_second, f.median_us / echo_median);
    }
  }

  // `stop` is set before the wake-up so that the engine thread sees it when its wait returns. The
  // accept loops do not end by themselves, hence io.stop() before the pool is joined.
  stop = true;
  harness.events->wake();
  engine.join();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  return vt::main_impl(argc, argv);
}
