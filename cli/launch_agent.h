// The agent's login service as the tool installs it: the template that ships
// with the programs and the rendered file the service manager starts the
// agent from (a LaunchAgent plist or a systemd user unit, see
// platform/service/).
#pragma once

#include <string>

#include "common/error.h"
#include "platform/service/agent_service.h"

namespace vt::cli {

// HOME joined with "Library/Logs/VellumTide", where the agent's output goes.
std::string agent_log_dir();

// The template `name` beside the tool, else in ../distribution/ or
// ../../distribution/ relative to `tool_dir`.
Result<std::string> find_service_template(const std::string& tool_dir, const std::string& name);

// Reads the template, renders it with the agent path and HOME, creates the
// file's folder and the log folder and writes the file.
Status render_service_file(const service::AgentService& service, const std::string& template_path,
                           const std::string& path, const std::string& agent_path);

}  // namespace vt::cli
