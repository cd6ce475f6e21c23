#include "agent/session/control_json.h"

#include <algorithm>

namespace vt {

nlohmann::json blocklist_entries_json(const std::vector<std::string>& blocklist,
                                      const std::optional<std::string>& session_id,
                                      const std::vector<std::string>& whitelist) {
  auto out = nlohmann::json::array();
  const bool session_active = session_id.has_value();
  for (const auto& domain : blocklist) {
    const bool whitelisted =
        session_active && std::find(whitelist.begin(), whitelist.end(), domain) != whitelist.end();
    out.push_back({{"active", session_active && !whitelisted},
                   {"domain", domain},
                   {"whitelisted", whitelisted}});
  }
  return out;
}

nlohmann::json session_rows_json(const std::vector<SessionRow>& rows) {
  auto out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

nlohmann::json trigger_rows_json(const std::vector<TriggerRow>& rows) {
  auto out = nlohmann::json::array();
  for (const auto& row : rows) {
    out.push_back(
        {{"enabled", row.enabled}, {"grace_s", row.grace_period_s}, {"process", row.process_name}});
  }
  return out;
}

}  // namespace vt
