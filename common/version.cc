/*
 * Reads up to three dotted parts into an array, whose element by element comparison then orders
 * versions with the major part first.
 */
#include "common/version.h"

namespace vt {

namespace {

uint32_t parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps value at 42949672959 or less here, so a long run of digits
    // cannot wrap the 64-bit number.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::array<uint32_t, 3> parse_version(std::string_view text) {
  std::array<uint32_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t dot = text.find('.');
    const bool last = dot == std::string_view::npos;
    out[i] = parse_part(text.substr(0, dot));
    if (last) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool version_at_least(std::string_view a, std::string_view b) {
  return parse_version(a) >= parse_version(b);
}

}  // namespace vt
