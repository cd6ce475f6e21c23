// Time sources and delayed work, behind interfaces so that tests can run the
// engine, the watcher and the timers on virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vt {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC).
  virtual SystemTime system_now() const = 0;
  // Monotonic time for intervals and cooldowns.
  virtual SteadyTime steady_now() const = 0;

  int64_t now_unix_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch())
        .count();
  }
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

// Time since boot that goes on counting while the machine is suspended,
// where the steady clock stands still: what a sleep really took. The real
// one is platform/clock's.
class BootClock {
 public:
  virtual ~BootClock() = default;
  virtual std::chrono::nanoseconds since_boot() const = 0;
};

// Names one piece of scheduled work; 0 names none.
using TimerId = uint64_t;

// Runs work later on the runtime's timer thread (production) or when a test
// advances virtual time. Work falls due in order of due time, ties in the
// order it was scheduled.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Registers `fn` to run after `delay`; the id serves cancel(). A
  // scheduler that has stopped drops `fn` and returns 0.
  virtual TimerId run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Unregisters work that has not started yet: `fn` and everything it holds
  // are released before this returns. Work already running or done, and
  // unknown ids, are left alone.
  virtual void cancel(TimerId id) = 0;
  // How many pieces of work are registered and not yet started.
  virtual size_t pending() const = 0;
};

}  // namespace vt
