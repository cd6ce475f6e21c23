/*
 * Turns rows and domain lists already fetched by the caller into JSON arrays. It touches neither
 * the database nor the helper, so control requests call it after releasing the database lock.
 */
#include "agent/session/control_json.h"

#include <algorithm>

namespace vt {

nlohmann::json blocklist_entries_json(const std::vector<std::string>& blocklist,
                                      const std::optional<std::string>& session_id,
                                      const std::vector<std::string>& whitelist,
                                      const std::vector<std::string>& in_hosts_file) {
  // Compares byte for byte: "Reddit.com" does not match "reddit.com".
  auto contains = [](const std::vector<std::string>& list, const std::string& domain) {
    return std::find(list.begin(), list.end(), domain) != list.end();
  };
  auto out = nlohmann::json::array();
  const bool session_active = session_id.has_value();
  for (const auto& domain : blocklist) {
    const bool blocking = contains(in_hosts_file, domain);
    // The file outranks the grant: during a session, a granted domain still in the file gets
    // active true, whitelisted false; once it has left the file, both flip.
    const bool whitelisted = session_active && !blocking && contains(whitelist, domain);
    out.push_back({{"active", blocking}, {"domain", domain}, {"whitelisted", whitelisted}});
  }
  // A name taken off the list stays blocked until the helper writes the
  // file again; the listing must not hide it meanwhile.
  for (const auto& domain : in_hosts_file) {
    // Listed names already have their row from the first loop.
    if (contains(blocklist, domain)) continue;
    out.push_back(
        {{"active", true}, {"domain", domain}, {"listed", false}, {"whitelisted", false}});
  }
  return out;
}

nlohmann::json session_rows_json(const std::vector<SessionRow>& rows) {
  // Starts as an array so that no rows give [], not null.
  auto out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

nlohmann::json trigger_rows_json(const std::vector<TriggerRow>& rows) {
  auto out = nlohmann::json::array();
  for (const auto& row : rows) {
    // Keys are spelled out here, so renaming a TriggerRow field leaves the reply unchanged.
    out.push_back(
        {{"enabled", row.enabled}, {"grace_s", row.grace_period_s}, {"process", row.process_name}});
  }
  return out;
}

}  // namespace vt
