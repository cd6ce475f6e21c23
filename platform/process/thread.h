// Named operating-system threads that live as long as the process.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace vt::process {

// Starts `body` on a new detached thread called `name` (at most 15 bytes are
// kept; the name shows in `ps -L`, `top -H` and debuggers). An error when the
// thread cannot be created.
Status spawn_detached_thread(const std::string& name, std::function<void()> body);

}  // namespace vt::process
