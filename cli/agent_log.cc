/*
 * Tries the known log places in turn, so a Homebrew service's log wins over the LaunchAgent's.
 */
#include "cli/agent_log.h"

#include <filesystem>
#include <system_error>

#include "cli/launch_agent.h"
#include "platform/fs/files.h"

namespace vt::cli {

Result<std::string> find_agent_log() {
  const std::string candidates[] = {
      "/opt/homebrew/var/log/vellumtide/agent.log",
      "/usr/local/var/log/vellumtide/agent.log",
      fs::join(agent_log_dir(), "agent.log"),
  };
  for (const std::string& path : candidates) {
    // With an error code status() does not throw: a path that cannot be checked counts as absent.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(st)) return path;
  }
  return Error("log file not found. checked:\n  " + candidates[0] + "\n  " + candidates[1] +
               "\n  " + candidates[2]);
}

}  // namespace vt::cli
