#include "platform/clock/boot_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace vt::clock {
namespace {

using namespace std::chrono_literals;

// The boot clock counts at least what the steady clock counts (and a
// suspend besides): a wait on the steady clock is never measured shorter.
TEST(SystemBootClock, CountsAtLeastASteadyWait) {
  SystemBootClock boot;
  const auto boot_before = boot.since_boot();
  const auto steady_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(50ms);
  const auto steady_took = std::chrono::steady_clock::now() - steady_before;
  const auto boot_took = boot.since_boot() - boot_before;
  EXPECT_GE(steady_took, 50ms);
  EXPECT_GE(boot_took, steady_took);
}

}  // namespace
}  // namespace vt::clock
