// Facts about the machine the agent runs on.
#pragma once

#include <optional>
#include <string>

namespace vt::host {

// The system host name as the kernel reports it; none when it cannot be read.
std::optional<std::string> host_name();

}  // namespace vt::host
