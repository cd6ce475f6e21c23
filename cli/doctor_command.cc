// doctor: checks the installation, one marked line per check, then lists the
// trigger processes and whether each is running.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/helper_verdict.h"
#include "cli/hooks.h"
#include "cli/output.h"
#include "platform/fs/files.h"
#include "platform/helper_link/connection.h"
#include "platform/helper_link/probe.h"
#include "platform/process/process_names.h"
#include "platform/process/run.h"
#include "platform/self/self.h"
#include "platform/service/agent_service.h"

namespace vt::cli {
namespace {

// A helper that serves takes a connection at once; one whose queue stays
// full this long does not serve either.
constexpr std::chrono::milliseconds kHelperProbeLimit{1000};

bool exists(const std::string& path) {
  return service::path_exists(path);
}

process::RunningNames running_process_names() {
  auto ps = process::run_capture_stdout({"ps", "ax", "-o", "comm="});
  if (!ps.ok()) return {};
  return process::collect_running_names(ps->stdout_text);
}

// "trigger detection:" and one line per trigger; nothing when the agent does
// not give the list.
void print_triggers() {
  BoundedReply reply = ipc_round_trip_bounded(cli_request::ListTriggers{});
  if (reply.timed_out || !reply.reply.ok() || !reply.reply->data ||
      !reply.reply->data->is_array()) {
    return;
  }
  const nlohmann::json& triggers = *reply.reply->data;
  const process::RunningNames listed = running_process_names();
  const std::unordered_set<std::string>& running = listed.names;
  std::cout << "trigger detection:\n";
  bool any_running = false;
  for (const auto& trigger : triggers) {
    std::string process = "-";
    bool enabled = false;
    if (trigger.is_object()) {
      auto p = trigger.find("process");
      if (p != trigger.end() && p->is_string()) process = p->get<std::string>();
      auto e = trigger.find("enabled");
      enabled = e != trigger.end() && e->is_boolean() && e->get<bool>();
    }
    // Trigger names are compared as they are: only lower-case ones can match.
    const bool found = process::name_is_listed(running, process);
    any_running = any_running || found;
    std::cout << "  " << (found ? kTick : kDot) << " " << pad_right(clean_text(process), 14)
              << "  ";
    if (found) {
      std::cout << (enabled ? "running" : "running (disabled \u2014 won't trigger)");
    } else {
      std::cout << (enabled ? "not running" : "not running (disabled)");
    }
    std::cout << "\n";
  }
  if (!listed.unicode.ok()) {
    std::cout << "  " << kDot << " " << clean_text(listed.unicode.error().chain())
              << " \u2014 process names with non-ASCII text are compared as listed\n";
  }
  if (!triggers.empty() && !any_running) {
    std::cout << "\n  hint: open your coding agent and re-run `vellumtide doctor`.\n"
                 "  if your agent is open and still shows 'not running', its\n"
                 "  process name in `ps` may differ. check with:\n"
                 "    ps ax -o comm= | grep -i <agent>\n";
  }
}

}  // namespace

int run_doctor() {
  bool failed = false;
  auto line = [&](bool ok, const std::string& label, const std::string& text) {
    if (!ok) failed = true;
    std::cout << "  " << (ok ? kTick : kCross) << " " << label << text << "\n";
  };

  std::cout << "vellumtide doctor\n";
  const std::string socket = agent_socket_path();
  if (exists(socket)) {
    line(true, "vellumtided socket      ", socket);
  } else {
    line(false, "vellumtided socket      ", "missing: " + socket);
  }
  std::cout.flush();

  BoundedReply status = ipc_round_trip_bounded(cli_request::Status{});
  const bool replied = !status.timed_out && status.reply.ok();
  if (status.timed_out) {
    line(false, "agent responding        ", "timed out");
  } else if (!status.reply.ok()) {
    line(false, "agent responding        ", clean_lines(status.reply.error().message()));
  } else {
    const auto& block = status.reply->status;
    line(true, "agent responding        ",
         "state: " + (block ? clean_text(block->state) : "unknown"));
  }

  const auto svc = service::agent_service();
  std::string mechanism;  // the first service file found
  for (const service::Mechanism& m : svc->mechanisms(home_dir())) {
    if (exists(m.path)) {
      mechanism = m.name;
      break;
    }
  }
  if (replied) {
    line(true, "launch mechanism        ", mechanism.empty() ? "running" : mechanism);
  } else if (!mechanism.empty()) {
    line(false, "launch mechanism        ",
         "installed but not running \u2014 run: " + svc->start_command());
  } else {
    line(false, "launch mechanism        ",
         "no " + std::string(svc->names().service) + " found \u2014 run: vellumtide setup");
  }

  if (claude_hooks_present()) {
    line(true, "hooks installed         ", claude_settings_path());
  } else {
    line(false, "hooks installed         ", "run: vellumtide install-hooks");
  }

  // An installed helper passes only when it can serve this user now: under
  // systemd its unit may be stopped, or written for another user; one that
  // runs may still refuse every change, which only the agent saw; and the
  // agent's word may be old, so the socket is tried now.
  const service::HelperInstall helper = svc->helper_program();
  const service::HelperHealth health =
      helper.installed ? svc->helper_health() : service::HelperHealth{};
  std::optional<HelperStatus> agent_view;
  if (replied && status.reply->status) agent_view = status.reply->status->helper;
  const Status reach =
      helper_link::probe_helper(helper_link::helper_socket_path(), kHelperProbeLimit);
  const HelperVerdict verdict = helper_verdict(helper, health, agent_view, reach, self::real_uid());
  if (verdict.mark == HelperVerdict::Mark::kDot) {
    std::cout << "  " << kDot << "  helper (mac blocking)   " << verdict.text << "\n";
  } else {
    line(verdict.mark == HelperVerdict::Mark::kTick, "helper (mac blocking)   ", verdict.text);
  }

  const std::string db = fs::join(app_support_dir(), "state.sqlite");
  if (exists(db)) {
    line(true, "database                ", db);
  } else {
    line(false, "database                ", "missing: " + db);
  }
  std::cout << "\n";
  std::cout.flush();

  print_triggers();
  std::cout << "\n";
  std::cout.flush();
  return failed ? 1 : 0;
}

}  // namespace vt::cli
