/*
 * Shows the agent's state as plain text in two forms, a compact dashboard with suggested commands
 * and a fuller status report. Both commands fetch a status reply and three list replies, reduce
 * the lists to a SideLists of pointers, and hand that to a renderer that builds one string. The
 * pointers refer into the vector of replies, so it has to stay alive until rendering is done. A
 * list that did not arrive affects only the lines built from it.
 */
#include "cli/dashboard.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/tables.h"

namespace vt::cli {
namespace {

using nlohmann::json;

// Takes at most `limit` items and leaves no mark for the rest; callers that cut a list append
// their own "(+N more)".
std::string join(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

const json* array_or_null(const json* value) {
  return value != nullptr && value->is_array() ? value : nullptr;
}

// The `data` of a reply that arrived and was accepted.
const json* reply_data(const BoundedReply& reply) {
  // The order matters: the reply is dereferenced only once ok() holds. A refusal (success false)
  // counts as no data even if it carries some.
  if (reply.timed_out || !reply.reply.ok() || !reply.reply->success || !reply.reply->data) {
    return nullptr;
  }
  return &*reply.reply->data;
}

std::vector<std::string> blocklist_domains(const SideLists& lists) {
  if (lists.blocklist == nullptr || !lists.blocklist->is_object()) return {};
  auto it = lists.blocklist->find("domains");
  if (it == lists.blocklist->end() || !it->is_array()) return {};
  return collect_display_domains(*it);
}

// Positions 0, 1 and 2 must match the order in side_requests(), and `replies` must hold at least
// these three. The returned pointers borrow from `replies`, so it has to outlive their use.
SideLists side_lists(const std::vector<BoundedReply>& replies) {
  SideLists lists;
  lists.devices = array_or_null(reply_data(replies[0]));
  lists.triggers = array_or_null(reply_data(replies[1]));
  const json* blocklist = reply_data(replies[2]);
  lists.blocklist = blocklist != nullptr && blocklist->is_object() ? blocklist : nullptr;
  return lists;
}

// Built at run time: as a namespace-scope constant, C++20's constexpr vector
// and variant make GCC try to evaluate it at compile time, which costs
// minutes and gigabytes.
std::vector<CliRequest> side_requests() {
  return {cli_request::ListDevices{}, cli_request::ListTriggers{}, cli_request::ListBlocklist{}};
}

}  // namespace

std::vector<std::string> collect_enabled_processes(const json& triggers) {
  std::vector<std::string> out;
  if (!triggers.is_array()) return out;
  for (const auto& t : triggers) {
    auto process = json_string(t, "process");
    if (process && json_is_true(t, "enabled")) out.push_back(clean_text(*process));
  }
  return out;
}

std::vector<std::string> collect_device_names(const json& devices) {
  std::vector<std::string> out;
  if (!devices.is_array()) return out;
  for (const auto& d : devices) {
    if (auto name = json_string(d, "name")) out.push_back(clean_text(*name));
  }
  return out;
}

std::vector<std::string> collect_display_domains(const json& entries) {
  std::vector<std::string> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    auto domain = json_string(e, "domain");
    if (domain && domain->rfind("www.", 0) != 0) out.push_back(clean_text(*domain));
  }
  return out;
}

std::string render_agent_not_running() {
  return "  Agent not running \u2014 run 'vellumtide setup' to install.\n"
         "\n"
         "  vellumtide setup          first-time install\n"
         "  vellumtide help           all commands\n";
}

std::string render_dashboard(const IpcResponse& status, const SideLists& lists,
                             bool helper_present) {
  std::string out;
  const std::string state = status.status ? status.status->state : "idle";
  const auto source = [&] {
    return status.status && status.status->trigger_source
               ? clean_text(*status.status->trigger_source)
               : std::string("unknown");
  };
  // These defaults serve every state not matched below, "unblocking" included. "grace_period"
  // changes the text but leaves `quiet` true, so it still gets the Watches line and the start
  // command.
  std::string state_text = "idle";
  bool quiet = true;  // shown as idle or starting
  if (state == "paused") {
    state_text = "paused";
    quiet = false;
  } else if (state == "blocking_active") {
    state_text = "blocking  (" + source() + ")";
    quiet = false;
  } else if (state == "grace_period") {
    state_text = "starting...  (" + source() + " detected)";
  }
  out += "  State:    " + state_text + "\n";

  // status.status needs no check here: without a block `state` is "idle", so both state tests fail
  // first. Both times must be known, or the line is left out.
  if ((state == "blocking_active" || state == "paused") && status.status->started_at &&
      status.status->ends_at) {
    out += "  Session:  started " + format_local_hm(*status.status->started_at) + "  \u00b7  " +
           (state == "blocking_active" ? "ends" : "resumes") + " " +
           format_local_hm(*status.status->ends_at) + "\n";
  }

  // Counts array elements, named or not; a null list counts as 0, like an empty one.
  const std::size_t device_count = lists.devices ? lists.devices->size() : 0;
  if (device_count == 0) {
    out += "  iPhone:   not paired  \u2192  vellumtide pair\n";
  } else if (device_count == 1) {
    auto name = json_string(lists.devices->front(), "name");
    out += "  iPhone:   " + (name ? clean_text(*name) : std::string("iPhone")) + "  " +
           std::string(kTick) + "\n";
  } else {
    out += "  iPhone:   " + std::to_string(device_count) + " devices  " + std::string(kTick) + "\n";
  }

  if (quiet && lists.triggers) {
    const auto processes = collect_enabled_processes(*lists.triggers);
    if (!processes.empty()) out += "  Watches:  " + join(processes, processes.size()) + "\n";
  }

  if (helper_present) {
    const auto domains = blocklist_domains(lists);
    if (!domains.empty()) {
      out += "  Blocks:   " + join(domains, 4);
      // The guard keeps the unsigned subtraction from giving 0 or wrapping: 4 domains get no
      // suffix, 7 give "(+3 more)".
      if (domains.size() >= 5) out += "  (+" + std::to_string(domains.size() - 4) + " more)";
      out += "\n";
    }
  }

  out += "\n";
  if (device_count == 0) out += "  vellumtide pair              connect your iPhone\n";
  if (quiet) {
    out += "  vellumtide start             start a session now\n";
  } else {
    out += "  vellumtide stop              end session\n";
    out += "  vellumtide pause 15m         pause for 15 minutes\n";
  }
  out += "  vellumtide blocklist         view/edit blocked sites\n";
  out += "  vellumtide help              all commands\n";
  out += "\n";
  return out;
}

std::string render_status(const StatusData& status, const SideLists& lists, bool helper_present) {
  std::string out;
  // A state not listed below, such as "paused", is shown under its own name, so one unknown to
  // this code still appears. The comparisons use the raw value, not the cleaned one.
  std::string state = clean_text(status.state);
  if (status.state == "unblocking") {
    state = "unblocking...";
  } else if (status.state == "grace_period") {
    state = "grace period";
  } else if (status.state == "blocking_active") {
    state = "blocking";
  }
  out += "State:   " + state + "\n";
  if (status.trigger_source) out += "Source:  " + clean_text(*status.trigger_source) + "\n";
  if (status.started_at) out += "Started: " + format_local_datetime(*status.started_at) + "\n";
  if (status.ends_at) {
    const char* label = status.state == "blocking_active" ? "Ends"
                        : status.state == "paused"        ? "Resumes"
                                                          : "Grace ends";
    out += std::string(label) + ":    " + format_local_datetime(*status.ends_at) + "\n";
  }
  if (helper_present) {
    out += std::string("Mac:     ") + (status.mac_blocked ? "blocked" : "not blocked") + "\n";
    const auto domains = blocklist_domains(lists);
    if (!domains.empty()) {
      out += "Blocks:  " + join(domains, 6);
      if (domains.size() >= 7) out += " (+" + std::to_string(domains.size() - 6) + " more)";
      out += "\n";
    }
  }
  if (lists.devices && !lists.devices->empty()) {
    // The number counts all devices, while the names cover only those with a string name: three
    // devices with one unnamed give two names and "(3 devices)".
    const std::size_t count = lists.devices->size();
    out += "Paired:  " + join(collect_device_names(*lists.devices), count) + " (" +
           std::to_string(count) + " " + (count == 1 ? "device" : "devices") + ")\n";
  } else {
    out += "Paired:  none \u2014 run 'vellumtide pair'\n";
  }
  // Listed in every state, unlike on the dashboard, which hides it while blocking or paused.
  if (lists.triggers) {
    const auto processes = collect_enabled_processes(*lists.triggers);
    if (!processes.empty()) out += "Watches: " + join(processes, processes.size()) + "\n";
  }
  if (status.disabled) out += "Status:  DISABLED (run 'vellumtide enable' to re-enable)\n";
  if (status.update && status.update->is_behind) {
    out += std::string(status.update->critical ? "Update:  CRITICAL" : "Update:") + "  v" +
           clean_text(status.update->latest) + " available (run 'vellumtide update')\n";
    if (status.update->release_notes_url) {
      out += "         release notes: " + clean_text(*status.update->release_notes_url) + "\n";
    }
  }
  return out;
}

int run_dashboard() {
  std::cout << "vellumtide " << kVersion << "\n\n";
  // Flushed so that the head is visible while the status exchange waits, which can take up to the
  // 2 s bound.
  std::cout.flush();
  BoundedReply status = ipc_round_trip_bounded(cli_request::Status{});
  // A timeout, a failed exchange and a refusal all lead to the same block, and the exit status is
  // still 0.
  if (status.timed_out || !status.reply.ok() || !status.reply->success) {
    std::cout << render_agent_not_running();
    return 0;
  }
  // Sent only once the status was accepted, so a silent agent costs one bound, not two. The three
  // run side by side, each with its own bound.
  const auto replies = ipc_round_trip_all(side_requests(), kExchangeBound);
  std::cout << render_dashboard(*status.reply, side_lists(replies), helper_installed());
  return 0;
}

int run_status() {
  // Status goes first: replies come back in request order, and replies[0] is read as the status
  // below.
  std::vector<CliRequest> requests = {cli_request::Status{}};
  for (auto& request : side_requests()) requests.push_back(std::move(request));
  auto replies = ipc_round_trip_all(requests, std::nullopt);
  const Result<IpcResponse>& status = replies[0].reply;
  if (!status) return report_error(status.error());
  // An answer without a status block cannot be rendered, so print_response() handles it and
  // supplies the exit status.
  if (!status->status) return print_response(*status);
  // Leaves out the status so that indexes 0 to 2 line up with side_lists(). It is a named copy
  // because the SideLists points into it until the report is built.
  const std::vector<BoundedReply> side(replies.begin() + 1, replies.end());
  std::cout << render_status(*status->status, side_lists(side), helper_installed());
  return 0;
}

}  // namespace vt::cli
