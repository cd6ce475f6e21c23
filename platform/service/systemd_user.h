// systemd's side of the agent's login service (see agent_service.h): a user
// unit loaded with `systemctl --user`, and the helper's system unit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service/agent_service.h"

namespace vt::service {

inline constexpr const char* kAgentUnitName = "vellumtided.service";

// The helper's system unit; VELLUMTIDE_HELPER_UNIT moves it (tests and
// sandboxes).
std::string helper_unit_path();

// The program that a unit's first ExecStart= line runs: its first word,
// without the prefixes "-", "@", ":", "+" and "!", unquoted when it is
// double-quoted. None when there is no such line or the word is empty.
std::optional<std::string> unit_exec_program(std::string_view unit_text);

std::unique_ptr<AgentService> make_systemd_user_service();

}  // namespace vt::service
