// Version texts: major.minor.patch compared part by part.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vt {

// The agent's own version.
inline constexpr std::string_view AGENT_VERSION = "0.1.20";

// The first three full-stop separated parts as unsigned 32-bit numbers; a
// part that is missing or not such a number counts as 0.
std::array<uint32_t, 3> parse_version(std::string_view text);

// True when a's parts are greater than or equal to b's, major first.
bool version_at_least(std::string_view a, std::string_view b);

}  // namespace vt
