// The control path's figures, each beside its floor measured in the same
// run, so that the ratios hold on a busy machine:
//
//   - status round trip, 1 client, median: the agent against a minimal C
//     echo server in a process of its own (bench/minimal_server.c: blocking
//     accept, read the frame, write it back; same framing, one connection
//     per request);
//   - status throughput with 32 clients, the same two servers;
//   - `vellumtide status` as a whole process against a minimal C client
//     (bench/minimal_client.c, compiled here with cc) that connects and
//     exchanges one frame;
//   - the agent's resident memory 3 s after it is ready, against a target
//     and against a C program (bench/memory_floor.c) that only loads OpenSSL
//     and SQLite and does the least the agent does with them at start;
//   - its growth while 300 connections each announce a 1 MiB request and
//     send nothing.
//
// Floor and agent alternate in rounds and the figures are taken over all
// rounds, so that a burst of load from elsewhere hits both alike.
//
//   build/bench/control_figures_perftest [--rounds N] [--requests N] [--runs N] [--bin DIR]
//
// Exits 1 when a request went unanswered or a run failed; the figures
// themselves are printed, not judged.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/load/agent_sandbox.h"
#include "bench/load/bench_args.h"
#include "bench/load/bench_process.h"
#include "bench/load/c_programs.h"
#include "common/protocol/frame.h"

namespace {

using vt::bench::Local;
using SteadyClock = std::chrono::steady_clock;

constexpr int kThroughputClients = 32;
constexpr int kIdleConnections = 300;
constexpr auto kIdleSettle = std::chrono::seconds(3);

struct Options {
  int rounds = 5;
  size_t requests = 2000;  // per round and server, for each socket figure
  int runs = 40;           // per round and program, for the process figure
  std::string bin_dir;
};

Options parse_options(int argc, char** argv) {
  vt::bench::BenchArgs args(argc, argv, "control_figures_perftest",
                            "[--rounds N] [--requests N] [--runs N] [--bin DIR]");
  Options o;
  while (args.next()) {
    if (args.arg() == "--rounds") {
      o.rounds = static_cast<int>(args.count(1000));
    } else if (args.arg() == "--requests") {
      o.requests = args.count(10'000'000);
    } else if (args.arg() == "--runs") {
      o.runs = static_cast<int>(args.count(100'000));
    } else if (args.arg() == "--bin") {
      o.bin_dir = args.value();
    } else {
      args.fail("unknown argument: " + args.arg());
    }
  }
  if (o.bin_dir.empty()) o.bin_dir = vt::bench::default_bin_dir();
  return o;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Load {
  std::vector<double> latency_us;
  double seconds = 0;
  size_t requests = 0;
  size_t errors = 0;
};

// `clients` threads share `total` status requests, one connection each.
// With `check`, a reply must be a successful status.
Load run_load(const std::string& path, int clients, size_t total, bool check) {
  Load out;
  std::mutex mu;
  std::latch go(clients + 1);
  std::vector<std::thread> threads;
  const std::string frame = vt::bench::request_frame(vt::cli_request::Status{});
  for (int c = 0; c < clients; ++c) {
    const size_t share = total / clients + (static_cast<size_t>(c) < total % clients ? 1 : 0);
    threads.emplace_back([&, share] {
      asio::io_context io;
      const Local::endpoint ep(path);
      std::vector<double> lat;
      lat.reserve(share);
      size_t errors = 0;
      std::string reply, why;
      go.arrive_and_wait();
      for (size_t i = 0; i < share; ++i) {
        const auto t0 = SteadyClock::now();
        bool good = vt::bench::exchange(io, ep, frame, &reply, &why);
        lat.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        if (good && check) {
          auto parsed = vt::deserialize_ipc_response(reply);
          good = parsed.ok() && parsed->success && parsed->status;
        }
        if (!good) ++errors;
      }
      std::lock_guard<std::mutex> g(mu);
      out.latency_us.insert(out.latency_us.end(), lat.begin(), lat.end());
      out.errors += errors;
    });
  }
  const auto t0 = SteadyClock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  out.requests = total;
  return out;
}

// bench/<name>.c built with cc into the sandbox; its path, or none.
std::optional<std::string> build_bench_c_program(vt::bench::AgentSandbox& sandbox,
                                                 const std::string& name,
                                                 const std::vector<std::string>& libraries = {}) {
  return vt::bench::build_c_program(sandbox, std::string(VT_SOURCE_DIR) + "/bench/" + name + ".c",
                                    libraries);
}

// VmRSS and RssAnon (KiB) of the memory floor program 3 s after it is ready.
std::optional<std::pair<uint64_t, uint64_t>> memory_floor(vt::bench::AgentSandbox& sandbox) {
  auto program = build_bench_c_program(sandbox, "memory_floor", {"-lssl", "-lcrypto", "-lsqlite3"});
  if (!program) return std::nullopt;
  vt::bench::ReadyProgram floor;
  if (!floor.start({*program, sandbox.scratch("memory_floor.sqlite")}, *program + ".log")) {
    return std::nullopt;
  }
  std::this_thread::sleep_for(kIdleSettle);
  auto rss = vt::bench::proc_status_kib(floor.pid(), "VmRSS");
  auto anon = vt::bench::proc_status_kib(floor.pid(), "RssAnon");
  if (!rss || !anon) return std::nullopt;
  return std::make_pair(*rss, *anon);
}

struct ProcessTimes {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;  // user and system time of the child
};

// Times each run of `argv`; errors counted.
void time_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int runs, ProcessTimes* times, size_t* errors) {
  for (int i = 0; i < runs; ++i) {
    const auto cpu0 = vt::bench::children_cpu_time();
    const auto t0 = SteadyClock::now();
    auto status = vt::bench::run_to_exit(argv, env, "/dev/null");
    times->wall_ms.push_back(
        std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    times->cpu_ms.push_back(
        std::chrono::duration<double, std::milli>(vt::bench::children_cpu_time() - cpu0).count());
    if (!status.ok() || *status != 0) ++*errors;
  }
}

double mib(std::optional<uint64_t> kib) {
  return kib ? static_cast<double>(*kib) / 1024.0 : 0.0;
}

void print_ratio(const char* figure, double floor, double now, const char* unit, double ratio,
                 const char* target) {
  std::printf("%-40s floor %10.1f %-6s agent %10.1f %-6s ratio %5.2f  (target %s)\n", figure, floor,
              unit, now, unit, ratio, target);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  vt::bench::raise_open_file_limit();
  vt::bench::AgentSandbox sandbox(opt.bin_dir, "control_figures_perftest");
  if (!sandbox.start()) return 1;
  const auto ready_at = SteadyClock::now();
  size_t errors = 0;

  std::printf("control path figures (%u cores, %d rounds; floor and agent alternate)\n",
              std::thread::hardware_concurrency(), opt.rounds);
  std::printf(
      "floors: bench/minimal_server.c (socket figures, its own process), "
      "bench/minimal_client.c (tool process), bench/memory_floor.c (memory)\n\n");

  // Memory at rest first, before any load has touched the heap.
  std::this_thread::sleep_until(ready_at + kIdleSettle);
  const auto idle_rss = vt::bench::proc_status_kib(sandbox.agent_pid(), "VmRSS");
  const auto idle_anon = vt::bench::proc_status_kib(sandbox.agent_pid(), "RssAnon");

  std::vector<double> floor_one, agent_one;
  double floor_rate = 0, agent_rate = 0;
  {
    const auto server = build_bench_c_program(sandbox, "minimal_server");
    vt::bench::ReadyProgram echo;
    if (!server || !echo.start({*server, sandbox.echo_path()}, *server + ".log")) return 1;
    std::vector<double> floor_rates, agent_rates;
    for (int r = 0; r < opt.rounds; ++r) {
      Load f = run_load(sandbox.echo_path(), 1, opt.requests, false);
      Load a = run_load(sandbox.socket_path(), 1, opt.requests, true);
      floor_one.insert(floor_one.end(), f.latency_us.begin(), f.latency_us.end());
      agent_one.insert(agent_one.end(), a.latency_us.begin(), a.latency_us.end());
      Load ft = run_load(sandbox.echo_path(), kThroughputClients, opt.requests * 2, false);
      Load at = run_load(sandbox.socket_path(), kThroughputClients, opt.requests * 2, true);
      floor_rates.push_back(ft.requests / ft.seconds);
      agent_rates.push_back(at.requests / at.seconds);
      errors += f.errors + a.errors + ft.errors + at.errors;
    }
    floor_rate = median(floor_rates);
    agent_rate = median(agent_rates);
  }
  const double floor_us = median(floor_one);
  const double agent_us = median(agent_one);
  print_ratio("status round trip, 1 client, median", floor_us, agent_us, "us", agent_us / floor_us,
              "<= 3");
  print_ratio("status throughput, 32 clients", floor_rate, agent_rate, "req/s",
              agent_rate / floor_rate, ">= 0.5");

  // The whole tool process against the minimal client.
  const auto built_client = build_bench_c_program(sandbox, "minimal_client");
  if (!built_client) return 1;
  const std::string client = *built_client;
  const std::string tool = opt.bin_dir + "/vellumtide";
  ProcessTimes tool_times, client_times, warm_up;
  size_t process_errors = 0;
  time_process({tool, "status"}, sandbox.env(), 3, &warm_up, &process_errors);
  for (int r = 0; r < opt.rounds; ++r) {
    time_process({client, sandbox.socket_path()}, sandbox.env(), opt.runs, &client_times,
                 &process_errors);
    time_process({tool, "status"}, sandbox.env(), opt.runs, &tool_times, &process_errors);
  }
  errors += process_errors;
  const double client_wall = median(client_times.wall_ms), tool_wall = median(tool_times.wall_ms);
  print_ratio("vellumtide status, whole process, wall", client_wall, tool_wall, "ms",
              tool_wall / client_wall, "<= 2");
  // CPU time does not count the waits for a busy machine's scheduler.
  const double client_cpu = median(client_times.cpu_ms), tool_cpu = median(tool_times.cpu_ms);
  print_ratio("vellumtide status, whole process, CPU", client_cpu, tool_cpu, "ms",
              client_cpu > 0 ? tool_cpu / client_cpu : 0.0, "none");

  std::printf("%-40s %38.1f MiB (target <= 8 MiB; %.1f MiB of it RssAnon)\n",
              "agent VmRSS, idle 3 s after ready", mib(idle_rss), mib(idle_anon));
  const auto floor_memory = memory_floor(sandbox);
  if (!floor_memory) {
    std::fprintf(stderr, "control_figures_perftest: the memory floor program did not run\n");
    ++errors;
  } else {
    const double floor_rss = mib(floor_memory->first), agent_rss = mib(idle_rss);
    print_ratio("agent VmRSS against OpenSSL+SQLite floor", floor_rss, agent_rss, "MiB",
                agent_rss / floor_rss, "none");
    std::printf("%-40s floor %10.1f MiB    agent %10.1f MiB\n", "  of which RssAnon",
                mib(floor_memory->second), mib(idle_anon));
  }

  // Connections that announce the largest request and send nothing.
  const auto before = vt::bench::proc_status_kib(sandbox.agent_pid(), "VmRSS");
  {
    asio::io_context io;
    std::vector<Local::socket> held;
    const auto prefix = vt::encode_frame_len(vt::kMaxIpcFrameLen);
    for (int i = 0; i < kIdleConnections; ++i) {
      Local::socket sock(io);
      std::error_code ec;
      sock.connect(Local::endpoint(sandbox.socket_path()), ec);
      if (!ec) asio::write(sock, asio::buffer(prefix), ec);
      if (ec) {
        ++errors;
        continue;
      }
      held.push_back(std::move(sock));
    }
    // One answered request after them, then a moment for the rest to be read.
    Load after = run_load(sandbox.socket_path(), 1, 1, true);
    errors += after.errors;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto during = vt::bench::proc_status_kib(sandbox.agent_pid(), "VmRSS");
    std::printf("%-40s %38.1f MiB (%.1f MiB before)\n", "agent VmRSS, 300 conns announcing 1 MiB",
                mib(during), mib(before));
  }
  std::printf("errors: %zu\n", errors);
  sandbox.stop();
  return errors == 0 ? 0 : 1;
}
