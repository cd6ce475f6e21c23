// The per-user LaunchAgent of the agent: its template, its rendered plist,
// its launchd label and service target.
#pragma once

#include <string>

#include "common/error.h"

namespace vt::cli {

inline constexpr const char* kLaunchAgentLabel = "com.vellumtide.agent";
inline constexpr const char* kPlistTemplateName = "com.vellumtide.agent.plist";

// HOME joined with "Library/Logs/VellumTide", where the agent's output goes.
std::string agent_log_dir();

// "gui/<real uid>" and "gui/<real uid>/com.vellumtide.agent".
std::string launchd_domain();
std::string launchd_service_target();

// The template beside the tool, else in ../distribution/ or
// ../../distribution/ relative to `tool_dir`.
Result<std::string> find_plist_template(const std::string& tool_dir);

// `text` with &, <, >, " and ' replaced by XML entities.
std::string xml_escape(const std::string& text);

// The template with every "__VELLUMTIDED_PATH__" and "__HOME__" replaced by
// the XML-escaped agent path and home folder.
std::string render_plist_text(const std::string& template_text, const std::string& agent_path,
                              const std::string& home);

// Reads the template, renders it with HOME, creates the plist's folder and
// the log folder and writes the plist.
Status render_launch_agent_plist(const std::string& template_path, const std::string& plist_path,
                                 const std::string& agent_path);

}  // namespace vt::cli
