// Load bench of the agent's control socket.
//
// Starts the real vellumtided (and the stand-in helper, when built) in a
// throw-away HOME, then drives its socket with 1, 8, 64 and 256 concurrent
// clients, each running its own cycle of status x3, get_version x2,
// list_blocklist, start, stop, one connection per request as the tool does.
// Beside each level a bare Unix-socket echo server (same framing, same
// one-connection-per-request pattern, no agent behind it) is measured in the
// same run as the floor. A hostile run follows: well-formed clients share
// the agent with clients that send malformed, oversized and 1 MiB junk
// frames, connect and vanish, or hold idle connections; every well-formed
// request must still get its reply.
//
//   build/bench/agent_load_perftest [--requests N] [--levels 1,8,64,256]
//                                   [--hostile-requests N] [--bin DIR]
//
// Prints requests per second, median and p99 latency and errors per level,
// and the agent's resident memory at idle and its peak (VmHWM). Exits 1
// when any well-formed request went unanswered or got a wrong reply.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "bench/load/agent_sandbox.h"
#include "bench/load/bench_args.h"
#include "bench/load/bench_process.h"
#include "common/protocol/frame.h"
#include "common/protocol/messages.h"

namespace {

using Local = vt::bench::Local;
using vt::bench::exchange;
using SteadyClock = std::chrono::steady_clock;

// Safety net for the whole run: a hung agent ends the bench, not the CI.
constexpr auto kWatchdog = std::chrono::minutes(10);
constexpr auto kHostilePace = std::chrono::milliseconds(2);

struct Options {
  size_t requests = 4000;
  std::vector<int> levels{1, 8, 64, 256};
  size_t hostile_requests = 4000;
  std::string bin_dir;
};

Options parse_options(int argc, char** argv) {
  vt::bench::BenchArgs args(
      argc, argv, "agent_load_perftest",
      "[--requests N] [--levels 1,8,64,256] [--hostile-requests N] [--bin DIR]");
  Options o;
  while (args.next()) {
    if (args.arg() == "--requests") {
      o.requests = args.count(10'000'000);
    } else if (args.arg() == "--hostile-requests") {
      o.hostile_requests = args.count(10'000'000);
    } else if (args.arg() == "--levels") {
      // Every comma-separated item must be a level: an empty list, or an
      // empty item at either end, is refused like any other bad number.
      o.levels.clear();
      const std::string list = args.value();
      size_t start = 0;
      for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma - start);
        o.levels.push_back(static_cast<int>(args.number(item, 1024)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (args.arg() == "--bin") {
      o.bin_dir = args.value();
    } else {
      args.fail("unknown argument: " + args.arg());
    }
  }
  if (o.bin_dir.empty()) o.bin_dir = vt::bench::default_bin_dir();
  return o;
}

// ---------------------------------------------------------------------------
// One request on its own connection, as the tool does it.

enum class Kind { kStatus, kVersion, kBlocklist, kStart, kStop };
constexpr Kind kCycle[] = {Kind::kStatus,  Kind::kStatus,    Kind::kStatus, Kind::kVersion,
                           Kind::kVersion, Kind::kBlocklist, Kind::kStart,  Kind::kStop};
constexpr size_t kCycleLen = sizeof(kCycle) / sizeof(kCycle[0]);

std::string frame_for(Kind k) {
  using namespace vt::cli_request;
  vt::CliRequest r;
  switch (k) {
    case Kind::kStatus:
      r = Status{};
      break;
    case Kind::kVersion:
      r = GetVersion{};
      break;
    case Kind::kBlocklist:
      r = ListBlocklist{};
      break;
    case Kind::kStart:
      r = Start{3600, "bench"};
      break;
    case Kind::kStop:
      r = Stop{};
      break;
  }
  return vt::make_frame(vt::serialize_cli_request(r).value());
}

// Empty when `body` is a right answer to a request of kind `k`. start and
// stop race with the other clients' pairs, so "session already active" and
// "no active session" are right answers too.
std::string check_reply(Kind k, const std::string& body) {
  auto reply = vt::deserialize_ipc_response(body);
  if (!reply.ok()) return "unreadable reply: " + reply.error().message();
  const vt::IpcResponse& r = *reply;
  auto refused_with = [&](const char* text) { return !r.success && r.error_text == text; };
  switch (k) {
    case Kind::kStatus:
      if (r.success && r.status) return "";
      break;
    case Kind::kVersion:
      if (r.success && r.data && *r.data == nlohmann::json{{"agent", VT_PROJECT_VERSION}})
        return "";
      break;
    case Kind::kBlocklist:
      if (r.success && r.data && r.data->contains("domains")) return "";
      break;
    case Kind::kStart:
      if ((r.success && r.message == "session started") || refused_with("session already active")) {
        return "";
      }
      break;
    case Kind::kStop:
      if ((r.success && r.message == "session stopped") || refused_with("no active session")) {
        return "";
      }
      break;
  }
  return "unexpected reply: " + body;
}

constexpr size_t kKinds = 5;
const char* const kKindNames[kKinds] = {"status", "get_version", "list_blocklist", "start", "stop"};

struct PhaseResult {
  size_t requests = 0;
  double seconds = 0;
  std::vector<double> latency_us;
  std::vector<double> by_kind_us[kKinds];
  size_t errors = 0;
  std::vector<std::string> samples;  // the first few errors
};

// `clients` threads share `total` requests; each runs its own kCycle from
// the start. With `check` false any whole reply counts (the echo floor).
PhaseResult run_phase(const std::string& socket_path, int clients, size_t total, bool check) {
  PhaseResult result;
  std::mutex mu;
  std::latch go(clients + 1);
  std::vector<std::thread> threads;
  std::vector<std::string> frames;
  for (Kind k : kCycle) frames.push_back(frame_for(k));
  for (int c = 0; c < clients; ++c) {
    const size_t share = total / clients + (static_cast<size_t>(c) < total % clients ? 1 : 0);
    threads.emplace_back([&, share] {
      asio::io_context io;
      const Local::endpoint ep(socket_path);
      std::vector<double> lat;
      std::vector<double> by_kind[kKinds];
      lat.reserve(share);
      size_t errors = 0;
      std::vector<std::string> samples;
      std::string reply, why;
      go.arrive_and_wait();
      for (size_t i = 0; i < share; ++i) {
        const size_t slot = i % kCycleLen;
        const auto t0 = SteadyClock::now();
        const bool answered = exchange(io, ep, frames[slot], &reply, &why);
        const double us =
            std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
        lat.push_back(us);
        by_kind[static_cast<size_t>(kCycle[slot])].push_back(us);
        std::string problem =
            answered ? (check ? check_reply(kCycle[slot], reply) : "") : "no reply: " + why;
        if (!problem.empty()) {
          ++errors;
          if (samples.size() < 3) samples.push_back(std::move(problem));
        }
      }
      std::lock_guard<std::mutex> g(mu);
      result.latency_us.insert(result.latency_us.end(), lat.begin(), lat.end());
      for (size_t k = 0; k < kKinds; ++k) {
        result.by_kind_us[k].insert(result.by_kind_us[k].end(), by_kind[k].begin(),
                                    by_kind[k].end());
      }
      result.errors += errors;
      for (auto& s : samples) {
        if (result.samples.size() < 5) result.samples.push_back(std::move(s));
      }
    });
  }
  const auto t0 = SteadyClock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  result.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  result.requests = total;
  return result;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[idx];
}

void print_row(int clients, const char* what, const PhaseResult& r) {
  std::printf("%7d  %-14s %9.0f %11.0f %9.0f %7zu\n", clients, what,
              r.seconds > 0 ? r.requests / r.seconds : 0.0, percentile(r.latency_us, 0.50),
              percentile(r.latency_us, 0.99), r.errors);
  for (const auto& s : r.samples) std::printf("         error: %s\n", s.substr(0, 300).c_str());
  std::fflush(stdout);
}

// Median / p99 per request kind, in microseconds.
void print_kinds(const PhaseResult& r) {
  std::printf("%25s", "by request, median/p99 us:");
  for (size_t k = 0; k < kKinds; ++k) {
    if (r.by_kind_us[k].empty()) continue;
    std::printf(" %s %.0f/%.0f", kKindNames[k], percentile(r.by_kind_us[k], 0.50),
                percentile(r.by_kind_us[k], 0.99));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Hostile clients.

struct HostileCounts {
  std::atomic<size_t> malformed{0};
  std::atomic<size_t> oversized{0};
  std::atomic<size_t> big{0};
  std::atomic<size_t> vanished{0};
  std::atomic<size_t> idle_held{0};
  std::atomic<size_t> replies_to_bad_frames{0};
};

// Reads until the agent closes; true when it wrote anything back.
bool got_reply_bytes(Local::socket& sock) {
  std::array<char, 64> buf{};
  std::error_code ec;
  size_t total = 0;
  for (;;) {
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) return total > 0;
    total += n;
  }
}

std::vector<std::string> malformed_bodies() {
  return {
      "",
      "{",
      "not json",
      "[]",
      "{\"cmd\":\"Start\"}",
      "{\"cmd\":\"pause\"}",
      "{\"cmd\":\"stop\",\"cmd\":\"stop\"}",
      "{\"cmd\":\"add_trigger\",\"process\":\"x\",\"grace_s\":4294967296}",
      "{\"cmd\":\"status\"} trailing",
      std::string(200, '[') + std::string(200, ']'),
      std::string("\xff\xfe\x00\x01garbage", 12),
  };
}

class HostileTraffic {
 public:
  HostileTraffic(const std::string& socket_path, HostileCounts* counts)
      : path_(socket_path), counts_(counts) {}

  void start(int malformed, int oversized, int big, int vanishing, int idle) {
    for (int i = 0; i < malformed; ++i)
      spawn([this, i](asio::io_context& io) { send_malformed(io, i); });
    for (int i = 0; i < oversized; ++i)
      spawn([this, i](asio::io_context& io) { send_oversized(io, i); });
    for (int i = 0; i < big; ++i) spawn([this](asio::io_context& io) { send_big(io); });
    for (int i = 0; i < vanishing; ++i) spawn([this, i](asio::io_context& io) { vanish(io, i); });
    threads_.emplace_back([this, idle] { hold_idle(idle); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  bool stopping() {
    std::lock_guard<std::mutex> g(mu_);
    return stop_;
  }

  // Each hostile client misbehaves once every kHostilePace at most, so it
  // stands for a client, not for a connection flood.
  void spawn(std::function<void(asio::io_context&)> body) {
    threads_.emplace_back([this, body] {
      asio::io_context io;
      while (!stopping()) {
        body(io);
        std::this_thread::sleep_for(kHostilePace);
      }
    });
  }

  bool connect(Local::socket& sock) {
    std::error_code ec;
    sock.connect(Local::endpoint(path_), ec);
    return !ec;
  }

  void send_malformed(asio::io_context& io, int seed) {
    static const std::vector<std::string> bodies = malformed_bodies();
    Local::socket sock(io);
    if (!connect(sock)) return;
    const std::string frame = vt::make_frame(bodies[(seed + counter_++) % bodies.size()]);
    std::error_code ec;
    asio::write(sock, asio::buffer(frame), ec);
    ++counts_->malformed;
    if (got_reply_bytes(sock)) ++counts_->replies_to_bad_frames;
  }

  void send_oversized(asio::io_context& io, int seed) {
    Local::socket sock(io);
    if (!connect(sock)) return;
    const uint32_t len = seed % 2 == 0 ? vt::kMaxIpcFrameLen + 1 : 0xFFFFFFFFu;
    const auto prefix = vt::encode_frame_len(len);
    std::string frame(prefix.begin(), prefix.end());
    frame += "{\"cmd\":\"status\"}";
    std::error_code ec;
    asio::write(sock, asio::buffer(frame), ec);
    ++counts_->oversized;
    if (got_reply_bytes(sock)) ++counts_->replies_to_bad_frames;
  }

  // The largest frame the agent reads, holding a string that never ends:
  // the whole megabyte is read and scanned before the refusal.
  void send_big(asio::io_context& io) {
    static const std::string frame = [] {
      std::string body = "{\"cmd\":\"stop\",\"pad\":\"";
      body.resize(vt::kMaxIpcFrameLen, 'a');
      return vt::make_frame(body);
    }();
    Local::socket sock(io);
    if (!connect(sock)) return;
    std::error_code ec;
    asio::write(sock, asio::buffer(frame), ec);
    ++counts_->big;
    if (got_reply_bytes(sock)) ++counts_->replies_to_bad_frames;
  }

  // Connect and go: at once, after part of a length, after part of a body,
  // or after a whole request without waiting for its reply.
  void vanish(asio::io_context& io, int seed) {
    Local::socket sock(io);
    if (!connect(sock)) return;
    std::error_code ec;
    const std::string status = frame_for(Kind::kStatus);
    switch ((seed + counter_++) % 4) {
      case 0:
        break;
      case 1:
        asio::write(sock, asio::buffer(status.data(), 2), ec);
        break;
      case 2:
        asio::write(sock, asio::buffer(status.data(), status.size() - 3), ec);
        break;
      case 3:
        asio::write(sock, asio::buffer(status), ec);
        break;
    }
    ++counts_->vanished;
  }

  // Connections that send nothing (or half a length) and stay open until
  // the run ends.
  void hold_idle(int count) {
    asio::io_context io;
    std::vector<Local::socket> held;
    for (int i = 0; i < count; ++i) {
      Local::socket sock(io);
      if (!connect(sock)) continue;
      if (i % 2 == 1) {
        std::error_code ec;
        const auto prefix = vt::encode_frame_len(16);
        asio::write(sock, asio::buffer(prefix.data(), 3), ec);
      }
      held.push_back(std::move(sock));
      ++counts_->idle_held;
    }
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return stop_; });
  }

  std::string path_;
  HostileCounts* counts_;
  std::atomic<size_t> counter_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

double mib(std::optional<uint64_t> kib) {
  return kib ? static_cast<double>(*kib) / 1024.0 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  vt::bench::raise_open_file_limit();

  vt::bench::AgentSandbox sandbox(opt.bin_dir, "agent_load_perftest");
  // The watchdog ends a run that hangs (the agent stops answering).
  std::mutex wd_mu;
  std::condition_variable wd_cv;
  bool wd_done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> g(wd_mu);
    if (!wd_cv.wait_for(g, kWatchdog, [&] { return wd_done; })) {
      std::fprintf(
          stderr, "agent_load_perftest: no progress for %d minutes; stopping\n",
          static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(kWatchdog).count()));
      sandbox.kill_all();
      std::_Exit(1);
    }
  });
  auto finish = [&](int status) {
    {
      std::lock_guard<std::mutex> g(wd_mu);
      wd_done = true;
    }
    wd_cv.notify_all();
    watchdog.join();
    return status;
  };

  if (!sandbox.start()) return finish(1);
  const auto idle_rss = vt::bench::proc_status_kib(sandbox.agent_pid(), "VmRSS");

  std::printf(
      "vellumtided control socket load (%u cores; %zu requests per level, one connection "
      "per request;\n  each client cycles status x3, get_version x2, list_blocklist, "
      "start, stop; hosts calls %s)\n",
      std::thread::hardware_concurrency(), opt.requests,
      sandbox.helper_used() ? "through the stand-in helper" : "failing (no helper)");
  std::printf("agent memory at idle: VmRSS %.1f MiB\n\n", mib(idle_rss));
  std::printf("%7s  %-14s %9s %11s %9s %7s\n", "clients", "server", "req/s", "median_us", "p99_us",
              "errors");

  size_t errors = 0;
  {
    vt::bench::EchoServer echo(sandbox.echo_path());
    for (int level : opt.levels) {
      const PhaseResult floor = run_phase(sandbox.echo_path(), level, opt.requests, false);
      print_row(level, "unix echo", floor);
      const PhaseResult agent = run_phase(sandbox.socket_path(), level, opt.requests, true);
      print_row(level, "vellumtided", agent);
      print_kinds(agent);
      errors += floor.errors + agent.errors;
    }
  }
  const auto load_hwm = vt::bench::proc_status_kib(sandbox.agent_pid(), "VmHWM");

  // Hostile run.
  constexpr int kWellFormed = 64, kMalformed = 12, kOversized = 8, kBig = 2, kVanish = 8,
                kIdle = 128;
  std::printf(
      "\nhostile run: %d well-formed clients, %zu requests, beside %d malformed-frame, "
      "%d oversized-length,\n  %d 1-MiB-junk and %d connect-and-vanish clients and %d "
      "idle connections held open\n",
      kWellFormed, opt.hostile_requests, kMalformed, kOversized, kBig, kVanish, kIdle);
  HostileCounts counts;
  HostileTraffic hostile(sandbox.socket_path(), &counts);
  hostile.start(kMalformed, kOversized, kBig, kVanish, kIdle);
  const PhaseResult under_attack =
      run_phase(sandbox.socket_path(), kWellFormed, opt.hostile_requests, true);
  hostile.stop();
  print_row(kWellFormed, "vellumtided", under_attack);
  print_kinds(under_attack);
  errors += under_attack.errors;
  std::printf(
      "hostile traffic: %zu malformed frames, %zu oversized lengths, %zu 1-MiB junk "
      "frames,\n  %zu vanished clients, %zu idle connections; replies to bad frames: %zu\n",
      counts.malformed.load(), counts.oversized.load(), counts.big.load(), counts.vanished.load(),
      counts.idle_held.load(), counts.replies_to_bad_frames.load());

  // Still there, still answering.
  asio::io_context io;
  std::string reply, why;
  const bool alive = sandbox.agent_running() &&
                     exchange(io, Local::endpoint(sandbox.socket_path()), frame_for(Kind::kVersion),
                              &reply, &why) &&
                     check_reply(Kind::kVersion, reply).empty();
  if (!alive) ++errors;
  const auto end_rss = vt::bench::proc_status_kib(sandbox.agent_pid(), "VmRSS");
  const auto end_hwm = vt::bench::proc_status_kib(sandbox.agent_pid(), "VmHWM");
  std::printf("agent after the runs: %s\n", alive ? "answering" : "NOT ANSWERING");
  std::printf(
      "agent memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB after the load levels, "
      "%.1f MiB after the hostile run; VmRSS now %.1f MiB\n",
      mib(idle_rss), mib(load_hwm), mib(end_hwm), mib(end_rss));
  if (!alive) std::fprintf(stderr, "%s\n", sandbox.agent_log_tail().c_str());

  // stop() forgets the helper, so whether one ran is read first.
  const bool helper_used = sandbox.helper_used();
  sandbox.stop();
  if (helper_used) {
    const bool restored = sandbox.final_hosts() == vt::bench::kSandboxHosts;
    std::printf("sandbox hosts file after stop: %s\n", restored ? "restored" : "NOT RESTORED");
    if (!restored) ++errors;
  }
  std::printf("errors: %zu\n", errors);
  return finish(errors == 0 ? 0 : 1);
}
