// The agent from start-up to shutdown.
#pragma once

#include "agent/runtime/runtime.h"
#include "common/error.h"

namespace vt {

inline constexpr const char* kAgentVersion = "0.1.20";

// Start-up in its fixed order, the main loop until SIGTERM or SIGINT, then
// the orderly shutdown. Runs on the process's main thread; spawned work runs
// on `runtime`. A start-up failure is returned (the caller prints it and
// exits with status 1).
Status agent_main(Runtime& runtime);

}  // namespace vt
