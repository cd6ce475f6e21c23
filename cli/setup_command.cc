// setup and uninstall: the agent's login service (a LaunchAgent plist loaded
// with launchctl, or a systemd user unit loaded with systemctl) and the IDE
// hooks.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/hooks.h"
#include "cli/launch_agent.h"
#include "cli/output.h"
#include "platform/fs/files.h"
#include "platform/self/self.h"
#include "platform/service/agent_service.h"

namespace vt::cli {
namespace {

// The agent's answer to stop when no session runs: nothing to end.
constexpr std::string_view kNoActiveSession = "no active session";

std::int64_t now_unix_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Step 2/4 of setup: render the service file and (re)load it. Errors end
// setup; a failed load is only reported. True when the manager took the
// service, and with it started the agent.
Result<bool> install_service(service::AgentService& svc, const std::string& tool_dir,
                             const std::string& agent_path) {
  const service::Names& names = svc.names();
  std::cout << "  step 2/4  installing " << names.service << "...\n";
  const std::string path = svc.definition_path(home_dir());
  auto template_path = find_service_template(tool_dir, std::string(names.template_name));
  if (!template_path.ok()) return template_path.error();
  VT_TRY(render_service_file(svc, *template_path, path, agent_path));
  std::cout << "  " << kTick << "  " << pad_right(std::string(names.file) + " installed", 18)
            << path << "\n";
  std::cout.flush();

  const service::Outcome loaded = svc.load(path);
  if (!loaded.ok) {
    std::cout << "  " << kCross << "  " << clean_text(loaded.failure) << "\n";
  } else {
    std::cout << "  " << kTick << "  agent loaded      " << names.label
              << (loaded.already_running ? " (already running)\n" : "\n");
  }
  std::cout << "\n";
  return loaded.ok;
}

Status setup(bool non_interactive) {
  std::cout << "vellumtide setup\n\n  step 1/4  checking binaries...\n";
  auto exe = self::executable_path();
  if (!exe.ok()) return Error("locating vellumtide binary: " + exe.error().message());
  const std::string tool_dir = fs::parent_dir(*exe);
  if (tool_dir.empty()) return Error("vellumtide binary has no parent directory");
  const std::string agent_path = fs::join(tool_dir, "vellumtided");
  std::cout << "  " << kTick << "  vellumtide        " << *exe << "\n";

  if (!service::path_exists(agent_path)) {
    std::cout << "  " << kCross << "  vellumtided       not found at " << agent_path
              << " — install both binaries to the same directory\n";
    return Error("vellumtided binary missing");
  }
  std::cout << "  " << kTick << "  vellumtided       " << agent_path << "\n\n";

  bool agent_started = false;

  if (non_interactive) {
    // Homebrew's post-install runs setup this way; its service manager then
    // runs the agent.
    std::cout << "  step 2/4  skipped (brew manages the agent — run: brew services start "
                 "vellumtide/vellumtide/vellumtide)\n\n";
  } else {
    auto svc = service::agent_service();
    Result<bool> loaded = install_service(*svc, tool_dir, agent_path);
    if (!loaded.ok()) return loaded.error();
    agent_started = *loaded;
  }

  std::cout << "  step 3/4  installing IDE hooks...\n";
  install_hooks(std::cout, std::cerr, now_unix_secs());
  std::cout << "\n  step 4/4  done.\n";
  if (!non_interactive) {
    std::cout << "  run 'vellumtide pair' to connect your iPhone (optional)\n";
    if (agent_started) {
      std::cout << "  run 'vellumtide status' to verify the agent is running\n";
    } else {
      // No service manager took the unit (a container, say): nothing runs
      // the agent until the user does.
      std::cout << "  the agent was not started: start it by hand as the README says\n"
                   "  (\"Setup, IDE hooks, doctor and logs\"), then run 'vellumtide status'\n";
    }
  }
  return ok_status();
}

}  // namespace

int run_setup(const SetupOptions& options) {
  Status s = setup(options.non_interactive);
  std::cout.flush();
  if (!s.ok()) return report_error(s.error());
  return 0;
}

int run_uninstall() {
  std::cout << "vellumtide uninstall\n\n  stopping agent...\n";
  std::cout.flush();
  BoundedReply stop = ipc_round_trip_bounded(cli_request::Stop{});
  if (!stop.timed_out && stop.reply.ok()) {
    const std::string refused = stop.reply->error_text.value_or("unknown error");
    if (stop.reply->success) {
      std::cout << "  " << kTick << "  session stopped\n";
    } else if (refused == kNoActiveSession) {
      std::cout << "  " << kTick << "  no active session\n";
    } else {
      // Any other answer is the agent's own error: a session that ended with
      // its block still in the hosts file says why and how the block goes.
      std::cout << "  " << kCross << "  " << clean_text(refused) << "\n";
    }
  } else {
    std::cout << "  " << kTick << "  agent not running\n";
  }

  auto svc = service::agent_service();
  const service::Names& names = svc->names();
  std::cout << "  unloading " << names.service << "...\n";
  std::cout.flush();
  const service::Outcome unloaded = svc->unload();
  if (!unloaded.ok) {
    std::cout << "  " << kCross << "  " << clean_text(unloaded.failure) << "\n";
  } else {
    std::cout << "  " << kTick << "  " << names.label << " unloaded\n";
  }

  std::cout << "  removing " << names.file_long << "...\n";
  const std::string path = svc->definition_path(home_dir());
  // Only a file (or a link) is the service file; a directory there is reported.
  const Result<bool> removed = fs::remove_file(path);
  if (!removed.ok()) {
    std::cout << "  " << kCross << "  could not remove " << names.file << ": "
              << removed.error().message() << "\n";
  } else if (*removed) {
    std::cout << "  " << kTick << "  " << path << " removed\n";
    std::cout.flush();
    if (const std::optional<service::Outcome> forgot = svc->forget()) {
      if (!forgot->ok) {
        std::cout << "  " << kCross << "  " << clean_text(forgot->failure) << "\n";
      } else {
        std::cout << "  " << kTick << "  service manager reloaded\n";
      }
    }
  } else {
    std::cout << "  " << kTick << "  " << names.file << " not present\n";
  }

  std::cout << "  removing IDE hooks...\n";
  auto hooks = remove_claude_hooks();
  if (!hooks.ok()) {
    std::cout << "  " << kCross << "  could not edit Claude settings: " << hooks.error().message()
              << "\n";
  } else if (*hooks) {
    std::cout << "  " << kTick << "  Claude Code hooks removed\n";
  } else {
    std::cout << "  " << kTick << "  no Claude Code hooks present\n";
  }

  std::cout << "\n  vellumtide uninstalled. you may delete the binaries manually.\n";
  std::cout.flush();
  return 0;
}

}  // namespace vt::cli
