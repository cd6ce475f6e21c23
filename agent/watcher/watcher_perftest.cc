// Prints what watching for trigger processes costs:
//  1. one `ps ax -o comm=` alone, one name collection, and one whole poll
//     (triggers from the database, ps, comparison), averaged;
//  2. CPU time per hour of idle watching: the watcher and the lid/power
//     threads run on real time for a while (default 180 s; first argument
//     in seconds) and the CPU they used is scaled to an hour.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/db/db.h"
#include "agent/mac_power/mac_power.h"
#include "agent/watcher/process_watcher.h"
#include "bench/load/bench_args.h"
#include "platform/process/cpu_time.h"
#include "platform/process/process_names.h"
#include "platform/process/run.h"

using namespace std::chrono;
using vt::process::cpu_times;

namespace {

struct Cost {
  double wall_ms;
  double cpu_self_ms;
  double cpu_children_ms;
};

// The CPU readings enclose the wall clock readings, so the cost of taking them stays out of the
// wall time. `rounds` is the divisor of all three results and must be above zero.
template <typename F>
Cost measure(int rounds, F&& f) {
  auto c0 = cpu_times();
  auto t0 = steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  auto t1 = steady_clock::now();
  auto c1 = cpu_times();
  // Converting to fractional milliseconds before dividing keeps parts of a tick: 40 rounds in 90
  // ms give 2.25 ms each.
  auto per = [&](auto d) { return duration<double, std::milli>(d).count() / rounds; };
  return {per(t1 - t0), per(c1.self - c0.self), per(c1.children - c0.children)};
}

void print(const char* what, const Cost& c) {
  std::printf("%-34s wall %7.2f ms   cpu: agent %6.2f ms + ps %6.2f ms\n", what, c.wall_ms,
              c.cpu_self_ms, c.cpu_children_ms);
}

}  // namespace

int main(int argc, char** argv) {
  vt::bench::BenchArgs args(argc, argv, "watcher_perftest", "[seconds] (1 to 86400)");
  int idle_s = 180;
  if (args.next()) idle_s = static_cast<int>(args.number(args.arg(), 86400));
  if (args.next()) args.fail("unexpected argument: " + args.arg());
  const int rounds = 40;

  // The clock count gives each run its own directory, so a database left by an earlier run is not
  // reused.
  auto dir = std::filesystem::temp_directory_path() /
             ("vt-watcher-bench-" + std::to_string(steady_clock::now().time_since_epoch().count()));
  auto opened = vt::Db::open((dir / "state.sqlite").string());
  if (!opened.ok()) {
    std::fprintf(stderr, "Error: %s\n", opened.error().chain().c_str());
    return 1;
  }
  vt::SharedDb db = std::make_shared<vt::PoisonMutex<vt::Db>>(std::move(opened).value());
  auto known = std::make_shared<vt::PoisonMutex<vt::KnownProcesses>>();
  auto tx = std::make_shared<vt::EventChannel>(vt::kEventChannelCapacity);

  // Holds the last `ps` output that succeeded. The name collection and the line count below both
  // work on it, so the `ps` measurement has to come first.
  std::string sample;
  print("ps ax -o comm= alone", measure(rounds, [&] {
          auto r = vt::process::run_capture_stdout({"ps", "ax", "-o", "comm="});
          if (r.ok()) sample = r->stdout_text;
        }));
  print("collect_running_names", measure(rounds, [&] {
          auto names = vt::collect_running_names(sample);
          if (names.empty()) std::printf("(no names)\n");
        }));
  vt::WatcherEnv env = vt::system_watcher_env();
  // Without this the 40 polls would sleep 5 s each, over three minutes in all. The rest of the
  // environment stays real, so with the lid closed a poll skips the scan and its figure leaves
  // `ps` out.
  env.sleep = [](seconds) {};
  vt::ProcessWatcher watcher(tx, db, known, env);
  print("one poll (db + ps + compare)", measure(rounds, [&] {
          watcher.cycle();
          // Emptied every round, because a full channel would make a cycle wait for room and that
          // wait would count as poll time.
          while (tx->try_recv()) {
          }
        }));
  std::printf("processes listed: %zu lines\n\n",
              static_cast<size_t>(std::count(sample.begin(), sample.end(), '\n')));

  std::printf("idle watching for %d s (watcher every 5 s, lid every 2 s)...\n", idle_s);
  // The wait below is long, and buffered output might otherwise not show until it ends.
  std::fflush(stdout);
  auto c0 = cpu_times();
  // Shares the known set with the polls above, so triggers they recorded are not reported again
  // while still running. The returned thread must stay in scope, since destroying it stops the
  // watcher.
  auto watching = vt::ProcessWatcher::spawn(tx, db, known);
  if (!watching.ok() || !vt::mac_power::install(tx).ok()) {
    std::fprintf(stderr, "Error: cannot start the watching threads\n");
    return 1;
  }
  auto until = steady_clock::now() + seconds(idle_s);
  while (steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    while (tx->try_recv()) {
    }
  }
  auto c1 = cpu_times();
  // The default 180 s gives a factor of 20, so 0.5 s of CPU used becomes 10 s per hour.
  const double scale = 3600.0 / idle_s;
  const double self_s = duration<double>(c1.self - c0.self).count() * scale;
  const double child_s = duration<double>(c1.children - c0.children).count() * scale;
  // Dividing by 36 turns CPU seconds per 3600 s into a percentage: 10 s is about 0.278%.
  std::printf(
      "CPU per hour of idle watching: %.2f s (agent %.2f s + ps %.2f s) = %.3f%% of one core\n",
      self_s + child_s, self_s, child_s, (self_s + child_s) / 36.0);
  std::filesystem::remove_all(dir);
  return 0;
}
