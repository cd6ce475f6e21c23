#include "agent/watcher/process_watcher.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "agent/db/db.h"
#include "agent/mac_power/mac_power.h"
#include "agent/runtime/runtime.h"
#include "common/log.h"
#include "platform/clock/boot_clock.h"
#include "platform/power/low_power.h"
#include "platform/process/process_names.h"
#include "platform/process/run.h"
#include "platform/process/thread.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::watcher";

}  // namespace

std::unordered_set<std::string> collect_running_names(std::string_view ps_output) {
  process::RunningNames running = process::collect_running_names(ps_output);
  if (!running.unicode.ok()) {
    // Once: the library does not come back while the agent runs.
    static std::once_flag warned;
    std::call_once(warned, [&] {
      log::warn(kTarget, "process names with non-ASCII text are compared as listed",
                {{"error", running.unicode.error().chain()}});
    });
  }
  return std::move(running.names);
}

WatcherEnv system_watcher_env(std::stop_token stop) {
  WatcherEnv env;
  env.list_processes = []() -> Result<std::string> {
    auto r = process::run_capture_stdout({"ps", "ax", "-o", "comm="});
    if (!r.ok()) return r.error();
    // Exit status ignored: whatever it printed is used.
    return std::move(r->stdout_text);
  };
  env.low_power_mode = [] { return power::read_low_power_mode(); };
  env.lid_closed = [] { return mac_power::lid_flag(); };
  env.sleep = [stop = std::move(stop)](std::chrono::seconds d) {
    (void)sleep_unless_stopped(stop, d);
  };
  env.boot_clock = std::make_shared<clock::SystemBootClock>();
  return env;
}

ProcessWatcher::ProcessWatcher(EventSender tx, SharedDb db, KnownProcessSet known, WatcherEnv env)
    : tx_(std::move(tx)), db_(std::move(db)), known_(std::move(known)), env_(std::move(env)) {}

Result<std::jthread> ProcessWatcher::spawn(EventSender tx, SharedDb db, KnownProcessSet known) {
  // Made on its thread, where the stop token is known; gone when it returns.
  return process::spawn_joinable_thread(
      "process-watcher", [tx = std::move(tx), db = std::move(db),
                          known = std::move(known)](std::stop_token stop) mutable {
        ProcessWatcher watcher(std::move(tx), std::move(db), std::move(known),
                               system_watcher_env(stop));
        watcher.run(stop);
      });
}

std::chrono::seconds ProcessWatcher::period() const {
  auto low = env_.low_power_mode();
  return low.ok() && *low ? kLowPowerPollPeriod : kPollPeriod;
}

void ProcessWatcher::cycle() {
  // Only the sleep itself is measured: the last cycle's scan and its wait
  // for room in the channel say nothing about a suspend.
  const auto asked = period();
  const auto before = env_.boot_clock->since_boot();
  env_.sleep(asked);
  if (stop_.stop_requested()) return;  // the sleep was cut short: no last scan
  const auto slept = env_.boot_clock->since_boot() - before;

  // The cycle's events wait for room in the channel, together, at most
  // send_wait: an engine held by a helper that hangs never holds the watcher
  // for longer than that.
  const auto deadline = std::chrono::steady_clock::now() + env_.send_wait;
  if (slept > 2 * asked) {
    log::info(kTarget, "probable wake from sleep detected",
              {{"elapsed_s", std::chrono::duration_cast<std::chrono::seconds>(slept).count()}});
    // Dropped when there is no room, as the power observer's Wake is.
    (void)tx_->send_until(event::Wake{}, deadline);
  }

  if (env_.lid_closed()) return;
  scan(deadline);
}

void ProcessWatcher::scan(std::chrono::steady_clock::time_point deadline) {
  // Forgets the engine asked for take effect here, between two scans: one
  // asked from now on waits for the next, so this scan's reports and its
  // record of them are never split.
  const std::set<std::string> known = known_->lock()->start_scan();

  std::vector<std::string> triggers;
  {
    auto db = db_->lock();
    auto rows = db->enabled_triggers();
    if (rows.ok()) {
      for (auto& row : *rows) triggers.push_back(std::move(row.process_name));
    }
  }

  std::unordered_set<std::string> running;
  if (auto out = env_.list_processes(); out.ok()) running = collect_running_names(*out);

  // Each report is numbered as it is sent, so that a forget the engine asks
  // meanwhile can tell it from the reports the engine had handled.
  std::vector<KnownProcesses::Detected> detected;
  std::vector<std::string> exited;
  // A report that found no room is left out of the record, so the next scan
  // makes it again.
  auto not_sent = [](const std::string& name) {
    log::debug(kTarget, "event channel full — reported again at the next scan",
               {{"process", name}});
  };
  auto report_detected = [&](const std::string& name) {
    log::info(kTarget, "trigger process detected", {{"process", name}});
    const uint64_t report = known_->lock()->number_report();
    if (tx_->send_until(event::ProcessDetected{name, report}, deadline) || tx_->closed()) {
      detected.push_back({name, report});
    } else {
      not_sent(name);
    }
  };
  auto report_exited = [&](const std::string& name) {
    log::info(kTarget, "trigger process exited", {{"process", name}});
    const uint64_t report = known_->lock()->number_report();
    if (tx_->send_until(event::ProcessExited{name, report}, deadline) || tx_->closed()) {
      exited.push_back(name);
    } else {
      not_sent(name);
    }
  };
  for (const auto& name : triggers) {
    const bool is_running = process::name_is_listed(running, name);
    const bool is_known = known.count(name) != 0;
    if (is_running && !is_known) {
      report_detected(name);
    } else if (is_known && !is_running) {
      report_exited(name);
    }
  }
  // A name reported running stays watched for its exit even after its
  // trigger was disabled or removed: the session it started must still end
  // when it goes away, not run on to its scheduled end.
  for (const auto& name : known) {
    if (process::name_is_listed(running, name)) continue;
    if (std::find(triggers.begin(), triggers.end(), name) != triggers.end()) continue;
    report_exited(name);
  }

  if (detected.empty() && exited.empty()) return;
  known_->lock()->finish_scan(detected, exited);
}

void ProcessWatcher::run(const std::stop_token& stop) {
  stop_ = stop;
  try {
    while (!stop_.stop_requested()) cycle();
  } catch (const PoisonedLock& e) {
    // Fatal to this task only; the agent goes on without the watcher.
    std::fprintf(stderr, "process watcher stopped: %s\n", e.what());
  }
}

}  // namespace vt
