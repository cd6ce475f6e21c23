// A clock that moves only when a test moves it. Wall-clock, monotonic and
// boot time advance together; suspend() moves the wall clock and boot time
// but not the monotonic clock, as a machine's sleep does; set_system_time()
// jumps the wall clock alone (a clock change or a sleep the monotonic clock
// did not count).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/clock.h"

namespace vt::testing {

class FakeClock final : public Clock, public BootClock {
 public:
  // Starts at 2023-11-14 22:13:20 UTC (Unix 1,700,000,000 s).
  FakeClock() : system_(SystemTime(std::chrono::seconds(1'700'000'000))) {}
  explicit FakeClock(SystemTime start) : system_(start) {}

  SystemTime system_now() const override {
    std::lock_guard<std::mutex> g(mu_);
    return system_;
  }
  SteadyTime steady_now() const override {
    std::lock_guard<std::mutex> g(mu_);
    return steady_;
  }

  std::chrono::nanoseconds since_boot() const override {
    std::lock_guard<std::mutex> g(mu_);
    return boot_;
  }

  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    std::lock_guard<std::mutex> g(mu_);
    system_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    boot_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
  template <typename Rep, typename Period>
  void suspend(std::chrono::duration<Rep, Period> d) {
    std::lock_guard<std::mutex> g(mu_);
    system_ += std::chrono::duration_cast<SystemTime::duration>(d);
    boot_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
  void set_system_time(SystemTime t) {
    std::lock_guard<std::mutex> g(mu_);
    system_ = t;
  }
  void set_unix_ms(int64_t ms) { set_system_time(SystemTime(std::chrono::milliseconds(ms))); }

 private:
  mutable std::mutex mu_;
  SystemTime system_;
  SteadyTime steady_{std::chrono::hours(1)};
  std::chrono::nanoseconds boot_{std::chrono::hours(1)};
};

}  // namespace vt::testing
