// systemd's side of the agent's login service (see agent_service.h): a user
// unit loaded with `systemctl --user`, and the helper's system unit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/agent_service.h"

namespace vt::service {

inline constexpr const char* kAgentUnitName = "vellumtided.service";
inline constexpr const char* kHelperUnitName = "vellumtide-helper.service";

// The helper's system unit; VELLUMTIDE_HELPER_UNIT moves it (tests and
// sandboxes).
std::string helper_unit_path();

// The program that a unit's first ExecStart= line runs: its first word,
// without the prefixes "-", "@", ":", "+" and "!", unquoted when it is
// double-quoted, with "%%" read as "%". None when there is no such line or
// the word is empty.
std::optional<std::string> unit_exec_program(std::string_view unit_text);

// The user ids that the first ExecStart= line passes as "--allow-uid N" or
// "--allow-uid=N", in order. A value that is not a user id is skipped: the
// helper refuses to start with it, which its unit's state then shows.
std::vector<uint32_t> unit_allowed_uids(std::string_view unit_text);

std::unique_ptr<AgentService> make_systemd_user_service();

}  // namespace vt::service
