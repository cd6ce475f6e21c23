// The dashboard (no subcommand) and `status`: the agent's state, paired
// phones, watched processes and blocklist as short plain text.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/protocol/messages.h"

namespace vt::cli {

// Texts picked out of the list replies, in array order.
// `process` of each trigger whose `enabled` is true.
std::vector<std::string> collect_enabled_processes(const nlohmann::json& triggers);
// `name` of each device that has a string name.
std::vector<std::string> collect_device_names(const nlohmann::json& devices);
// `domain` of each entry that does not begin with "www.".
std::vector<std::string> collect_display_domains(const nlohmann::json& entries);

// What the two displays read from the three list replies; a reply that
// failed, was refused or has another shape leaves its member null.
struct SideLists {
  const nlohmann::json* devices = nullptr;    // array
  const nlohmann::json* triggers = nullptr;   // array
  const nlohmann::json* blocklist = nullptr;  // the object with "domains"
};

// The dashboard below its head, for an agent that answered `status`.
std::string render_dashboard(const IpcResponse& status, const SideLists& lists,
                             bool helper_present);
// The dashboard's block for an agent that did not answer.
std::string render_agent_not_running();
// The status report for a reply that carries a status block.
std::string render_status(const StatusData& status, const SideLists& lists, bool helper_present);

}  // namespace vt::cli
