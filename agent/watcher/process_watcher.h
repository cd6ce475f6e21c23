// Notices trigger processes (coding agents, IDEs) starting and stopping.
//
// Every 5 s (30 s in Low Power Mode) the watcher lists the running process
// names with `ps ax -o comm=` and compares them with the enabled triggers and
// with the names it already reported (the KnownProcessSet): a trigger newly
// running is sent as ProcessDetected, a known one gone as ProcessExited. A
// sleep between polls that took more than twice the period asked (on the
// boot clock, which counts the time the machine was suspended) also sends
// Wake; the scan, `ps` and the wait for room are not part of the sleep, so
// an engine held for a while never looks like a suspend.
// While the event channel is full a cycle's events wait for room, at most
// one poll period; a report still without room is not recorded, so the next
// scan makes it again.
// While the lid is closed nothing is scanned. It never starts or ends a
// session itself: the engine decides.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/db/shared_db.h"
#include "agent/event/agent_event.h"
#include "common/clock.h"
#include "common/error.h"

namespace vt {

inline constexpr std::chrono::seconds kPollPeriod{5};
inline constexpr std::chrono::seconds kLowPowerPollPeriod{30};

// The running names of one `ps` output (see platform/process/process_names.h).
std::unordered_set<std::string> collect_running_names(std::string_view ps_output);

// What the watcher takes from the system; tests give their own.
struct WatcherEnv {
  // The standard output of `ps ax -o comm=`; an error when it could not be
  // started or read.
  std::function<Result<std::string>()> list_processes;
  // Low Power Mode; an error when it cannot be read.
  std::function<Result<bool>()> low_power_mode;
  // LID_CLOSED.
  std::function<bool()> lid_closed;
  // Waits for one period.
  std::function<void(std::chrono::seconds)> sleep;
  // Measures each sleep, time suspended included.
  std::shared_ptr<const BootClock> boot_clock;
  // How long one cycle's events may wait for room in the event channel.
  std::chrono::milliseconds send_wait = kPollPeriod;
};

// The real system: `ps` from PATH, the ACPI platform profile, LID_CLOSED,
// The real system: `ps` from PATH, the ACPI platform profile, LID_CLOSED,
// a thread sleep that `stop` cuts short, and the boot clock.
WatcherEnv system_watcher_env(std::stop_token stop = {});

class ProcessWatcher {
 public:
  ProcessWatcher(EventSender tx, SharedDb db, KnownProcessSet known,
                 WatcherEnv env = system_watcher_env());

  // Starts the watcher on its own thread "process-watcher". Destroying the
  // returned thread stops the watcher (a sleep is cut short and no scan
  // follows it; a scan under way ends first) and waits for it, after which
  // it holds nothing. An error when the thread cannot be created.
  static Result<std::jthread> spawn(EventSender tx, SharedDb db, KnownProcessSet known);

  // 5 s, or 30 s when Low Power Mode reads on.
  std::chrono::seconds period() const;

  // One cycle: choose the period, sleep, check whether the sleep overran
  // (a suspend), scan. Throws PoisonedLock when the database or known-set
  // lock is poisoned.
  void cycle();

  // Cycles until `stop` is requested (or a poisoned lock ends it); a cycle
  // whose sleep `stop` cut short ends there.
  void run(const std::stop_token& stop = {});

 private:
  void scan(std::chrono::steady_clock::time_point deadline);

  EventSender tx_;
  SharedDb db_;
  KnownProcessSet known_;
  WatcherEnv env_;
  std::stop_token stop_;  // run()'s; a cycle cut short by it scans nothing
};

}  // namespace vt
