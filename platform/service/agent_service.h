// The agent's login service: a definition file from which the system's
// service manager starts the agent when the user logs in, and the manager's
// commands that load and unload it. launchd on macOS (a LaunchAgent plist,
// `launchctl`), a systemd user unit (`systemctl --user`) on Linux.
//
// The tool's lines name the pieces through Names, so that setup, uninstall
// and doctor print the same lines on both, each naming its own file and
// program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt::service {

enum class Manager { kLaunchd, kSystemd };

// launchd on macOS builds, systemd on the others. VELLUMTIDE_SERVICE_MANAGER
// set to "launchd" or "systemd" picks one (the tests of both run on one
// machine); any other value is ignored.
Manager current_manager();

struct Names {
  std::string_view service;        // "LaunchAgent" / "user unit"
  std::string_view file;           // "plist" / "unit"
  std::string_view file_long;      // "LaunchAgent plist" / "user unit file"
  std::string_view label;          // "com.vellumtide.agent" / "vellumtided.service"
  std::string_view template_name;  // the template that ships with the programs
};

// How one load or unload went. A failure names the program and step
// ("launchctl bootstrap failed: {why}"); it is reported, never fatal.
struct Outcome {
  bool ok = true;
  bool already_running = false;  // loaded before this run (launchd says so)
  std::string failure;
};

// A service file that counts as an installation of the agent, for doctor.
struct Mechanism {
  std::string name;  // "brew service", "LaunchAgent", "user unit"
  std::string path;
};

// Whether the privileged helper is installed, and the program doctor names.
struct HelperInstall {
  bool installed = false;
  std::string program;
};

// For doctor: whether an installed helper can serve now. Where the manager
// starts the helper on demand (launchd), being installed is all there is to
// check, and `checked` stays false.
struct HelperHealth {
  bool checked = false;
  // The manager could not be asked ("systemctl is-active failed: ...").
  std::string failure;
  bool active = false;
  // The users it serves besides root; empty: root alone.
  std::vector<uint32_t> allowed_uids;
};

class AgentService {
 public:
  virtual ~AgentService() = default;

  virtual const Names& names() const = 0;

  // Where the rendered definition lives for the user whose home is `home`.
  virtual std::string definition_path(const std::string& home) const = 0;

  // The template with every "__VELLUMTIDED_PATH__" and "__HOME__" replaced
  // by the agent's path and the home folder, written as the file's syntax
  // needs. An error when a value cannot be written there.
  virtual Result<std::string> render(std::string_view template_text, const std::string& agent_path,
                                     const std::string& home) const = 0;

  // Has the manager (re)load the service from the rendered file; the manager
  // then starts the agent and keeps it running.
  virtual Outcome load(const std::string& definition_path) = 0;
  // Stops the agent and unregisters the service.
  virtual Outcome unload() = 0;
  // After the definition file was deleted: has the manager drop what it
  // still holds of it. None where the manager keeps nothing once unloaded.
  virtual std::optional<Outcome> forget() = 0;

  // Service files that doctor recognises, the most specific first.
  virtual std::vector<Mechanism> mechanisms(const std::string& home) const = 0;
  // The command that starts an installed service whose agent is not running.
  virtual std::string start_command() const = 0;

  // For status, the dashboard and blocklist: the privileged helper is
  // registered with the system's service manager.
  virtual bool helper_registered() const = 0;
  // For doctor: the helper's installed program and whether it is there.
  virtual HelperInstall helper_program() const = 0;
  // For doctor: whether the installed helper runs, and for whom.
  virtual HelperHealth helper_health() const = 0;
};

std::unique_ptr<AgentService> make_agent_service(Manager manager);

// The service of current_manager().
std::unique_ptr<AgentService> agent_service();

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The path can be queried for file information, links followed; any kind of
// file counts.
bool path_exists(const std::string& path);

// `text` without white space at either end.
std::string trim(std::string_view text);

}  // namespace vt::service
