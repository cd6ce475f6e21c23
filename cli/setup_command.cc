// setup and uninstall: the agent's LaunchAgent (rendered plist, loaded and
// unloaded with launchctl) and the IDE hooks.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/hooks.h"
#include "cli/launch_agent.h"
#include "cli/output.h"
#include "platform/fs/files.h"
#include "platform/process/process_names.h"
#include "platform/process/run.h"
#include "platform/self/self.h"

namespace vt::cli {
namespace {

std::int64_t now_unix_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// launchctl's words on a failed run: its error output, else how it ended.
std::string failure_text(const process::RunResult& r) {
  const std::string text = trim(process::utf8_lossy(r.stderr_text));
  return text.empty() ? r.describe_status() : text;
}

// Steps 2/4 of setup: render the plist and (re)load it. Errors end setup;
// a failed launchctl run is only reported.
Status install_launch_agent(const std::string& tool_dir, const std::string& agent_path) {
  std::cout << "  step 2/4  installing LaunchAgent...\n";
  const std::string plist = launch_agent_plist_path();
  auto template_path = find_plist_template(tool_dir);
  if (!template_path.ok()) return template_path.error();
  VT_TRY(render_launch_agent_plist(*template_path, plist, agent_path));
  std::cout << "  " << kTick << "  plist installed   " << plist << "\n";
  std::cout.flush();

  // Unloads an earlier copy, if any; whatever it says does not matter.
  (void)process::run_capture({"launchctl", "bootout", launchd_service_target()});

  auto loaded = process::run_capture({"launchctl", "bootstrap", launchd_domain(), plist});
  if (!loaded.ok()) {
    std::cout << "  " << kCross << "  launchctl bootstrap failed: " << loaded.error().message()
              << "\n";
  } else if (loaded->success()) {
    std::cout << "  " << kTick << "  agent loaded      " << kLaunchAgentLabel << "\n";
  } else {
    const std::string text = process::utf8_lossy(loaded->stderr_text);
    if (text.find("already loaded") != std::string::npos) {
      std::cout << "  " << kTick << "  agent loaded      " << kLaunchAgentLabel
                << " (already running)\n";
    } else {
      std::cout << "  " << kCross << "  launchctl bootstrap failed: " << clean_text(trim(text))
                << "\n";
    }
  }
  std::cout << "\n";
  return ok_status();
}

Status setup(bool non_interactive) {
  std::cout << "vellumtide setup\n\n  step 1/4  checking binaries...\n";
  auto exe = self::executable_path();
  if (!exe.ok()) return Error("locating vellumtide binary: " + exe.error().message());
  const std::string tool_dir = fs::parent_dir(*exe);
  if (tool_dir.empty()) return Error("vellumtide binary has no parent directory");
  const std::string agent_path = fs::join(tool_dir, "vellumtided");
  std::cout << "  " << kTick << "  vellumtide        " << *exe << "\n";

  std::error_code ec;
  const auto agent_status = std::filesystem::status(agent_path, ec);
  if (ec || !std::filesystem::exists(agent_status)) {
    std::cout << "  " << kCross << "  vellumtided       not found at " << agent_path
              << " — install both binaries to the same directory\n";
    return Error("vellumtided binary missing");
  }
  std::cout << "  " << kTick << "  vellumtided       " << agent_path << "\n\n";

  if (non_interactive) {
    // Homebrew's post-install runs setup this way; its service manager then
    // runs the agent.
    std::cout << "  step 2/4  skipped (brew manages the agent — run: brew services start "
                 "vellumtide/vellumtide/vellumtide)\n\n";
  } else {
    VT_TRY(install_launch_agent(tool_dir, agent_path));
  }

  std::cout << "  step 3/4  installing IDE hooks...\n";
  install_hooks(std::cout, std::cerr, now_unix_secs());
  std::cout << "\n  step 4/4  done.\n";
  if (!non_interactive) {
    std::cout << "  run 'vellumtide pair' to connect your iPhone (optional)\n"
                 "  run 'vellumtide status' to verify the agent is running\n";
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
    std::cout << "  " << kTick
              << (stop.reply->success ? "  session stopped\n" : "  no active session\n");
  } else {
    std::cout << "  " << kTick << "  agent not running\n";
  }

  std::cout << "  unloading LaunchAgent...\n";
  std::cout.flush();
  auto unloaded = process::run_capture({"launchctl", "bootout", launchd_service_target()});
  if (!unloaded.ok()) {
    std::cout << "  " << kCross << "  launchctl bootout failed: " << unloaded.error().message()
              << "\n";
  } else if (!unloaded->success()) {
    std::cout << "  " << kCross
              << "  launchctl bootout failed: " << clean_text(failure_text(*unloaded)) << "\n";
  } else {
    std::cout << "  " << kTick << "  " << kLaunchAgentLabel << " unloaded\n";
  }

  std::cout << "  removing LaunchAgent plist...\n";
  const std::string plist = launch_agent_plist_path();
  // Only a file (or a link) is the plist; a directory there is reported.
  const Result<bool> removed = fs::remove_file(plist);
  if (!removed.ok()) {
    std::cout << "  " << kCross << "  could not remove plist: " << removed.error().message()
              << "\n";
  } else if (*removed) {
    std::cout << "  " << kTick << "  " << plist << " removed\n";
  } else {
    std::cout << "  " << kTick << "  plist not present\n";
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
