/*
 * Reads the host name into a zeroed buffer whose last byte stays a terminator.
 */
#include "platform/host/host.h"

#include <unistd.h>

#include <climits>

namespace vt::host {

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace vt::host
