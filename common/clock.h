// Time sources and delayed work, behind interfaces so that tests can run the
// engine, the watcher and the timers on virtual time.
#pragma once

#include <chrono>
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

// Runs work later on some worker thread (production) or when a test
// advances virtual time.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

}  // namespace vt
