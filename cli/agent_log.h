// Where the agent's log file is: a Homebrew service's log, else the
// LaunchAgent's under HOME.
#pragma once

#include <string>

#include "common/error.h"

namespace vt::cli {

// The first existing of /opt/homebrew/var/log/vellumtide/agent.log,
// /usr/local/var/log/vellumtide/agent.log and
// HOME/Library/Logs/VellumTide/agent.log; else an error listing all three.
Result<std::string> find_agent_log();

}  // namespace vt::cli
