#include "cli/launch_agent.h"

#include <filesystem>
#include <system_error>

#include "cli/output.h"
#include "platform/fs/files.h"
#include "platform/self/self.h"

namespace vt::cli {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string agent_log_dir() {
  return fs::join(home_dir(), "Library/Logs/VellumTide");
}

std::string launchd_domain() {
  return "gui/" + std::to_string(self::real_uid());
}

std::string launchd_service_target() {
  return launchd_domain() + "/" + kLaunchAgentLabel;
}

Result<std::string> find_plist_template(const std::string& tool_dir) {
  const std::string candidates[] = {
      fs::join(tool_dir, kPlistTemplateName),
      fs::join(tool_dir, std::string("../distribution/") + kPlistTemplateName),
      fs::join(tool_dir, std::string("../../distribution/") + kPlistTemplateName),
  };
  for (const std::string& c : candidates) {
    std::error_code ec;
    const auto st = std::filesystem::status(c, ec);
    if (!ec && std::filesystem::exists(st)) return c;
  }
  return Error("could not find com.vellumtide.agent.plist template; looked in: " + candidates[0] +
               ", " + candidates[1] + ", " + candidates[2]);
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

std::string render_plist_text(const std::string& template_text, const std::string& agent_path,
                              const std::string& home) {
  std::string text = template_text;
  replace_all(text, "__VELLUMTIDED_PATH__", xml_escape(valid_utf8(agent_path) ? agent_path : ""));
  replace_all(text, "__HOME__", xml_escape(home));
  return text;
}

Status render_launch_agent_plist(const std::string& template_path, const std::string& plist_path,
                                 const std::string& agent_path) {
  auto template_text = fs::read_file(template_path);
  if (!template_text.ok()) {
    return Error("reading plist template " + template_path + ": " +
                 template_text.error().message());
  }
  const std::string text = render_plist_text(*template_text, agent_path, home_dir());
  VT_TRY(fs::create_dirs(fs::parent_dir(plist_path), 0777));
  (void)fs::create_dirs(agent_log_dir(), 0777);  // the agent can still run without its log
  const unsigned mode = 0666u & ~self::file_creation_mask();
  if (Status s = fs::write_file_atomic(plist_path, text, mode); !s.ok()) {
    return Error("writing plist " + plist_path + ": " + s.error().message());
  }
  return ok_status();
}

}  // namespace vt::cli
