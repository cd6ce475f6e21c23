/*
 * Runs the agent as a LaunchAgent of the current user by way of launchctl, and finds the helper's
 * launchd files. render fills the plist template, load hands the written file to launchd after
 * removing any copy already there, and unload removes it again. Removal names the service by the
 * real user's gui domain and kLaunchAgentLabel, so the label inside the plist must match that
 * constant. The service object holds no state of its own.
 */
#include "platform/service/launchd.h"

#include <cstdlib>

#include "common/utf8.h"
#include "platform/fs/files.h"
#include "platform/process/process_names.h"
#include "platform/process/run.h"
#include "platform/self/self.h"
#include "platform/service/manager_command.h"

namespace vt::service {
namespace {

// A variable that is set but empty counts as set and gives an empty string, not the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

class LaunchdService : public AgentService {
 public:
  const Names& names() const override {
    static const Names kNames{"LaunchAgent", "plist", "LaunchAgent plist", kLaunchAgentLabel,
                              "com.vellumtide.agent.plist"};
    return kNames;
  }

  std::string definition_path(const std::string& home) const override {
    return fs::join(home, "Library/LaunchAgents/com.vellumtide.agent.plist");
  }

  Result<std::string> render(std::string_view template_text, const std::string& agent_path,
                             const std::string& home) const override {
    // Values are escaped before they go in, so the template's own markup stays intact while
    // "/tmp/a&b" is written as "/tmp/a&amp;b". A path that is not UTF-8 goes in as empty text.
    const std::string text = replace_all(template_text, "__VELLUMTIDED_PATH__",
                                         xml_escape(is_valid_utf8(agent_path) ? agent_path : ""));
    return replace_all(text, "__HOME__", xml_escape(home));
  }

  Outcome load(const std::string& definition_path) override {
    // Unloads an earlier copy, if any; whatever it says does not matter.
    (void)process::run_capture({"launchctl", "bootout", launchd_service_target()});
    // bootstrap takes the domain and the file, and launchd reads the label from the plist; bootout
    // above names the service itself.
    auto run = process::run_capture({"launchctl", "bootstrap", launchd_domain(), definition_path});
    if (!run.ok()) {
      return {.ok = false, .failure = "launchctl bootstrap failed: " + run.error().message()};
    }
    if (run->success()) return {};
    const std::string text = process::utf8_lossy(run->stderr_text);
    // A service that is still loaded counts as success, with already_running set to tell it from a
    // fresh start.
    if (text.find("already loaded") != std::string::npos) {
      return {.ok = true, .already_running = true};
    }
    return {.ok = false, .failure = "launchctl bootstrap failed: " + trim(text)};
  }

  Outcome unload() override {
    // A failed bootout is reported here, while load ignores it.
    return run_step({"launchctl", "bootout", launchd_service_target()}, "launchctl bootout");
  }

  // bootout already removed the service from launchd.
  std::optional<Outcome> forget() override { return std::nullopt; }

  std::vector<Mechanism> mechanisms(const std::string& home) const override {
    return {
        {"brew service", fs::join(home, "Library/LaunchAgents/homebrew.mxcl.vellumtide.plist")},
        {"LaunchAgent", definition_path(home)},
    };
  }

  std::string start_command() const override {
    return "brew services start vellumtide/vellumtide/vellumtide";
  }

  // VELLUMTIDE_HELPER_PLIST and VELLUMTIDE_HELPER_PROGRAM move the helper's
  // files (tests and sandboxes).
  bool helper_registered() const override {
    return path_exists(
        env_or("VELLUMTIDE_HELPER_PLIST", "/Library/LaunchDaemons/com.vellumtide.helper.plist"));
  }

  HelperInstall helper_program() const override {
    const std::string program =
        env_or("VELLUMTIDE_HELPER_PROGRAM", "/Library/PrivilegedHelperTools/com.vellumtide.helper");
    // The path is returned even when nothing is there, so a non-empty program does not mean that
    // it is installed.
    return {path_exists(program), program};
  }

  // launchd starts an installed helper when the agent first asks for it.
  HelperHealth helper_health() const override { return {}; }
};

}  // namespace

std::string launchd_domain() {
  return "gui/" + std::to_string(self::real_uid());
}

std::string launchd_service_target() {
  return launchd_domain() + "/" + kLaunchAgentLabel;
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so the & of an entity just written is not escaped
    // again: "<" becomes "&lt;", not "&amp;lt;".
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::unique_ptr<AgentService> make_launchd_service() {
  return std::make_unique<LaunchdService>();
}

}  // namespace vt::service
