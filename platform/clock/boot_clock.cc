#include "platform/clock/boot_clock.h"

#include <time.h>

namespace vt::clock {

std::chrono::nanoseconds SystemBootClock::since_boot() const {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    // Only a kernel older than any this runs on lacks it; the steady clock
    // then still measures every wait but a suspended one.
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace vt::clock
