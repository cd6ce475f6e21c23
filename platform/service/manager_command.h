// One run of a service manager's program (launchctl, systemctl), turned into
// an Outcome.
#pragma once

#include <string>
#include <vector>

#include "platform/process/run.h"
#include "platform/service/agent_service.h"

namespace vt::service {

// Why a run that ended badly failed: its error output (decoded, white space
// trimmed), else how it ended ("exit status 3").
std::string failure_text(const process::RunResult& run);

// Runs `argv` with its output captured. A program that cannot be started or
// ends badly gives the failure "{step} failed: {why}".
Outcome run_step(const std::vector<std::string>& argv, const std::string& step);

}  // namespace vt::service
