/*
 * Chooses the service manager, by environment variable first and build platform second, and
 * creates the matching AgentService; small text and path helpers follow.
 */
#include "platform/service/agent_service.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/service/launchd.h"
#include "platform/service/systemd_user.h"

namespace vt::service {

Manager current_manager() {
  if (const char* chosen = std::getenv("VELLUMTIDE_SERVICE_MANAGER")) {
    if (std::strcmp(chosen, "launchd") == 0) return Manager::kLaunchd;
    if (std::strcmp(chosen, "systemd") == 0) return Manager::kSystemd;
  }
#ifdef __APPLE__
  return Manager::kLaunchd;
#else
  return Manager::kSystemd;
#endif
}

std::unique_ptr<AgentService> make_agent_service(Manager manager) {
  return manager == Manager::kLaunchd ? make_launchd_service() : make_systemd_user_service();
}

std::unique_ptr<AgentService> agent_service() {
  return make_agent_service(current_manager());
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    // An empty `from` would match at the same place forever, so the text is returned unchanged.
    if (from.empty() || hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    // The search resumes after the match in the source, so inserted text is not searched again:
    // "a" to "aa" turns "aba" into "aabaa".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A failed query, such as a folder that may not be searched, counts as absent.
  return !ec && std::filesystem::exists(st);
}

std::string trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(kBlanks);
  // For "  ab " first is 2 and last is 3, giving length 2.
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace vt::service
