/*
 * Reads the given file and reports whether its text, without trailing spaces and line ends, is
 * exactly "low-power"; a failed read is returned as an error, not as false.
 */
#include "platform/power/low_power.h"

#include <string_view>

#include "platform/fs/files.h"

namespace vt::power {

Result<bool> read_low_power_mode(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text.ok()) return text.error();
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\r')) {
    v.remove_suffix(1);
  }
  return v == "low-power";
}

}  // namespace vt::power
