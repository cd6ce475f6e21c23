/*
 * Locates a service template near the tool and turns it into the definition file a service manager
 * reads. The path that find_service_template returns can go straight into render_service_file,
 * which leaves the format-specific work to the AgentService it is given.
 */
#include "cli/launch_agent.h"

#include "cli/output.h"
#include "platform/fs/files.h"
#include "platform/self/self.h"

namespace vt::cli {

std::string agent_log_dir() {
  return fs::join(home_dir(), "Library/Logs/VellumTide");
}

Result<std::string> find_service_template(const std::string& tool_dir, const std::string& name) {
  const std::string candidates[] = {
      fs::join(tool_dir, name),
      fs::join(tool_dir, "../distribution/" + name),
      fs::join(tool_dir, "../../distribution/" + name),
  };
  for (const std::string& c : candidates) {
    // A match is returned as joined, with its ../ parts left in.
    if (service::path_exists(c)) return c;
  }
  return Error("could not find " + name + " template; looked in: " + candidates[0] + ", " +
               candidates[1] + ", " + candidates[2]);
}

Status render_service_file(const service::AgentService& service, const std::string& template_path,
                           const std::string& path, const std::string& agent_path) {
  const std::string file(service.names().file);
  auto template_text = fs::read_file(template_path);
  if (!template_text.ok()) {
    return Error("reading " + file + " template " + template_path + ": " +
                 template_text.error().message());
  }
  // Rendering comes before anything is created, so a value the service refuses leaves no folder or
  // file behind.
  auto text = service.render(*template_text, agent_path, home_dir());
  if (!text.ok()) return Error("rendering " + file + " " + path + ": " + text.error().message());
  VT_TRY(fs::create_dirs(fs::parent_dir(path), 0777));
  (void)fs::create_dirs(agent_log_dir(), 0777);  // the agent can still run without its log
  // The usual file mode after the process mask: a mask of 022 gives 0644.
  const unsigned mode = 0666u & ~self::file_creation_mask();
  if (Status s = fs::write_file_atomic(path, *text, mode); !s.ok()) {
    return Error("writing " + file + " " + path + ": " + s.error().message());
  }
  return ok_status();
}

}  // namespace vt::cli
