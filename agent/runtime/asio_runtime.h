// Asio access to the runtime, for the few .cc files that serve sockets or
// timers with Asio directly (the control socket server and the like).
#pragma once

#include <asio.hpp>

#include "agent/runtime/runtime.h"

namespace vt {

// The I/O context the runtime's workers run.
asio::io_context& io_context(Runtime& runtime);

}  // namespace vt
