// Low Power Mode: the ACPI platform profile reads "low-power".
#pragma once

#include <string>

#include "common/error.h"

namespace vt::power {

inline constexpr const char* kPlatformProfilePath = "/sys/firmware/acpi/platform_profile";

// True when the platform profile is "low-power"; an error when it cannot be
// read (no such file on most machines).
Result<bool> read_low_power_mode(const std::string& path = kPlatformProfilePath);

}  // namespace vt::power
