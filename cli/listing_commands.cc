// audit, devices, sessions, export, list-triggers, add-trigger,
// remove-trigger, blocklist and report: one request each, the reply's list
// rendered as a table or the reply printed as it comes.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/durations.h"
#include "cli/output.h"
#include "cli/tables.h"

namespace vt::cli {
namespace {

using nlohmann::json;

int send_and_print(const CliRequest& request) {
  auto reply = ipc_round_trip(request);
  if (!reply) return report_error(reply.error());
  return print_response(*reply);
}

// Sends a list request and prints its array with `render`, or `empty_text`
// when there is no array or an empty one. A refusal goes to print_response.
int show_list(const CliRequest& request, const char* empty_text,
              std::string (*render)(const json&)) {
  auto reply = ipc_round_trip(request);
  if (!reply) return report_error(reply.error());
  if (!reply->success) return print_response(*reply);
  if (!reply->data || !reply->data->is_array() || reply->data->empty()) {
    std::cout << empty_text << '\n';
    return 0;
  }
  std::cout << render(*reply->data);
  return 0;
}

}  // namespace

int run_audit(const AuditOptions& options) {
  cli_request::Audit request;
  if (options.since) {
    auto since = parse_since(*options.since, now_unix_ms());
    if (!since) return report_error(since.error());
    request.since_ms = *since;
  }
  auto reply = ipc_round_trip(request);
  if (!reply) return report_error(reply.error());
  // A refusal (the agent timed out, say) is not an empty trail.
  if (!reply->success) return print_response(*reply);
  if (!reply->audit || reply->audit->empty()) {
    std::cout << "No audit entries found.\n";
    return 0;
  }
  std::cout << render_audit(*reply->audit);
  return 0;
}

int run_devices(const DevicesOptions& options) {
  if (options.remove) return send_and_print(cli_request::RemoveDevice{*options.remove});
  if (options.rename) {
    if (!options.new_name) return report_error(Error("--rename requires --new-name"));
    return send_and_print(cli_request::RenameDevice{*options.rename, *options.new_name});
  }
  return show_list(cli_request::ListDevices{}, "No paired devices.", render_devices_table);
}

int run_sessions(const SessionsOptions& options) {
  return show_list(cli_request::ListSessions{options.today}, "No sessions found.",
                   render_sessions_table);
}

int run_export() {
  auto reply = ipc_round_trip(cli_request::ExportSessions{});
  if (!reply) return report_error(reply.error());
  if (!reply->success) return print_response(*reply);
  if (reply->data) std::cout << render_export(*reply->data);
  return 0;
}

int run_list_triggers() {
  return show_list(cli_request::ListTriggers{}, "No triggers configured.", render_triggers_table);
}

int run_add_trigger(const AddTriggerOptions& options) {
  return send_and_print(cli_request::AddTrigger{options.process, options.grace});
}

int run_remove_trigger(const RemoveTriggerOptions& options) {
  return send_and_print(cli_request::RemoveTrigger{options.process});
}

int run_blocklist(const BlocklistOptions& options) {
  if (options.action == BlocklistAction::Add) {
    return send_and_print(cli_request::AddBlocklist{options.domain});
  }
  if (options.action == BlocklistAction::Remove) {
    return send_and_print(cli_request::RemoveBlocklist{options.domain});
  }
  auto reply = ipc_round_trip(cli_request::ListBlocklist{});
  if (!reply) return report_error(reply.error());
  if (!reply->success) return print_response(*reply);
  const json data = reply->data.value_or(json::object());
  json domains = json::array();
  const json* misplaced = nullptr;
  if (data.is_object()) {
    auto it = data.find("domains");
    if (it != data.end() && it->is_array()) domains = *it;
    it = data.find("misplaced_block");
    if (it != data.end() && it->is_object()) misplaced = &*it;
  }
  // A block in the hosts file is shown even when the list is empty.
  if (domains.empty() && misplaced == nullptr) {
    std::cout << "Blocklist is empty.\n";
    return 0;
  }
  if (!helper_installed()) {
    std::cout << "note: mac website blocking is not enabled in this version \u2014\n"
                 "      this list is saved and will take effect when it ships.\n\n";
  }
  // Rows marked "listed": false are names taken off the list that the hosts
  // file still blocks: not counted as entries.
  size_t listed = 0;
  for (const json& entry : domains) {
    if (!blocklist_entry_unlisted(entry)) ++listed;
  }
  const bool session_active = json_is_true(data, "session_active");
  // An agent that does not say whether its block is in place is taken at
  // its entries' word during a session, and as holding none outside one.
  const bool mac_blocked = !data.contains("mac_blocked") || json_is_true(data, "mac_blocked");
  const bool block_left = !session_active && json_is_true(data, "mac_blocked");
  std::string heading =
      block_left ? " domains in default blocklist (no session active \u2014 the hosts file still "
                   "holds the last block until the helper lifts it):\n\n"
      : !session_active ? " domains in default blocklist (no session active \u2014 these will "
                          "block when one starts):\n\n"
      : mac_blocked     ? " domains in default blocklist (session active \u2014 Status column "
                          "shows /etc/hosts state):\n\n"
                        : " domains in default blocklist (session active \u2014 the block is not "
                          "in /etc/hosts: see `vellumtide doctor`):\n\n";
  if (misplaced != nullptr) {
    heading =
        " domains in default blocklist (the hosts file holds a vellumtide block the helper "
        "cannot lift: " +
        clean_text(json_string(*misplaced, "error").value_or("its markers are out of place")) +
        " \u2014 remove the lines from `# BEGIN vellumtide` on in " +
        clean_text(json_string(*misplaced, "hosts_file").value_or("/etc/hosts")) +
        " by hand; which domains it blocks is unknown):\n\n";
  }
  std::cout << listed << heading;
  std::cout << render_blocklist_table(domains, session_active || block_left, misplaced != nullptr);
  std::cout << "\nAdd:    vellumtide blocklist add <domain>\n"
               "Remove: vellumtide blocklist remove <domain>\n";
  return 0;
}

int run_report() {
  return show_list(cli_request::ReportErrors{}, "No errors recorded.", render_errors_table);
}

}  // namespace vt::cli
