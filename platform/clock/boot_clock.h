// The boot clock: CLOCK_BOOTTIME, which goes on counting while the machine
// is suspended (CLOCK_MONOTONIC, the steady clock, does not).
#pragma once

#include <chrono>

#include "common/clock.h"

namespace vt::clock {

class SystemBootClock final : public BootClock {
 public:
  std::chrono::nanoseconds since_boot() const override;
};

}  // namespace vt::clock
