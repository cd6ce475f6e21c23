// Named operating-system threads: detached ones that live as long as the
// process, and joinable ones that end when asked.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"

namespace vt::process {

// Starts `body` on a new detached thread called `name` (at most 15 bytes are
// kept; the name shows in `ps -L`, `top -H` and debuggers). An error when the
// thread cannot be created.
Status spawn_detached_thread(const std::string& name, std::function<void()> body);

// Starts `body` on a new thread called `name` (cut as above), handing it the
// thread's stop token. Destroying the returned thread asks `body` to stop
// and waits for it to return. An error when the thread cannot be created.
Result<std::jthread> spawn_joinable_thread(const std::string& name,
                                           std::function<void(std::stop_token)> body);

}  // namespace vt::process
