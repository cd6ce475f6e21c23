// logs, version and update.
#include <iostream>

#include "cli/agent_log.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/process/process_names.h"
#include "platform/process/run.h"

namespace vt::cli {
namespace {

// No site exists yet: the reserved .invalid name (the agent's built-in feed
// address) rather than a domain someone else could hold.
constexpr const char* kWebSite = "https://www.vellumtide.invalid";

// How `tail` ended, as a failure of the command: its exit status, and what
// it wrote on standard error when that was captured.
Error tail_failure(const process::RunResult& tail) {
  Error failure(tail.exit_code ? "tail exited with status " + std::to_string(*tail.exit_code)
                               : "tail " + tail.describe_status());
  std::string reason = process::utf8_lossy(tail.stderr_text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  if (reason.empty()) return failure;
  return Error(clean_text(reason)).context(failure.message());
}

Status logs(bool follow) {
  auto path = find_agent_log();
  if (!path.ok()) return path.error();
  if (!follow) {
    auto tail = process::run_capture({"tail", "-n", "100", *path});
    if (!tail.ok()) return tail.error();
    // What it printed before failing is still shown.
    std::cout << process::utf8_lossy(tail->stdout_text);
    if (!tail->success() && !tail->ended_by_broken_pipe()) return tail_failure(*tail);
    return ok_status();
  }
  std::cout.flush();
  auto tail = process::run_inherit({"tail", "-f", *path});
  if (!tail.ok()) return tail.error();
  // The reader of a pipe went away (`logs --follow | head`): the normal end
  // of following into a filter.
  if (tail->success() || tail->ended_by_broken_pipe()) return ok_status();
  return tail_failure(*tail);
}

Status update() {
  BoundedReply status = ipc_round_trip_bounded(cli_request::Status{});
  if (!status.timed_out && status.reply.ok() && status.reply->success && status.reply->status &&
      status.reply->status->update) {
    const UpdateStatus& u = *status.reply->status->update;
    const std::string latest = clean_text(u.latest);
    if (!u.is_behind) {
      std::cout << "already up to date (current v" << kVersion << ", latest v" << latest << ").\n";
      return ok_status();
    }
    std::cout << "update available" << (u.critical ? " (CRITICAL)" : "") << ": v" << kVersion
              << " \u2192 v" << latest << "\n";
  }
  std::cout << "running brew upgrade vellumtide...\n";
  std::cout.flush();
  auto brew = process::run_inherit({"brew", "upgrade", "vellumtide"});
  if (!brew.ok()) {
    std::cout << "homebrew not found or vellumtide not installed via brew.\n"
              << "visit " << kWebSite << " for manual update instructions.\n";
    return ok_status();
  }
  if (!brew->success()) {
    return Error("brew upgrade vellumtide failed (" + brew->describe_status() + ")");
  }
  std::cout << "vellumtide updated successfully.\n"
               "restart the agent with:\n"
               "  brew services restart vellumtide/vellumtide/vellumtide\n";
  return ok_status();
}

}  // namespace

int run_logs(const LogsOptions& options) {
  Status s = logs(options.follow);
  std::cout.flush();
  if (!s.ok()) return report_error(s.error());
  return 0;
}

int run_version() {
  std::cout << "cli     " << kVersion;
  std::cout.flush();
  BoundedReply reply = ipc_round_trip_bounded(cli_request::GetVersion{});
  if (reply.timed_out) {
    std::cout << "\nagent   (not running)";
  } else if (reply.reply.ok() && reply.reply->data && reply.reply->data->is_object()) {
    auto agent = reply.reply->data->find("agent");
    if (agent != reply.reply->data->end() && agent->is_string()) {
      std::cout << "\nagent   " << clean_text(agent->get<std::string>());
    }
  }
  std::cout << "\n";
  std::cout.flush();
  return 0;
}

int run_update() {
  Status s = update();
  std::cout.flush();
  if (!s.ok()) return report_error(s.error());
  return 0;
}

}  // namespace vt::cli
