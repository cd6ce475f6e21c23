// launchd's side of the agent's login service (see agent_service.h).
#pragma once

#include <memory>
#include <string>

#include "platform/service/agent_service.h"

namespace vt::service {

inline constexpr const char* kLaunchAgentLabel = "com.vellumtide.agent";

// "gui/<real uid>" and "gui/<real uid>/com.vellumtide.agent".
std::string launchd_domain();
std::string launchd_service_target();

// `text` with &, <, >, " and ' replaced by XML entities.
std::string xml_escape(const std::string& text);

std::unique_ptr<AgentService> make_launchd_service();

}  // namespace vt::service
