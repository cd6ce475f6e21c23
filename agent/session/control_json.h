// The element arrays of the list replies to control requests (the `data`
// member). Objects keep their keys in byte order when written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/db/db.h"

namespace vt {

// One {"active", "domain", "whitelisted"} per blocklist entry, in order.
// `active`: the entry is in the hosts file now (`in_hosts_file`, the domains
// of the block in force), in a session or not; `whitelisted`: a session
// blocks (`session_id` present), the entry is not in the file, and an active
// grant's domain is byte-equal to it. Then one {"active": true, "domain",
// "listed": false, "whitelisted": false} per domain of `in_hosts_file` that
// is not on the list, in its order: it leaves the file when the helper next
// rewrites it.
nlohmann::json blocklist_entries_json(const std::vector<std::string>& blocklist,
                                      const std::optional<std::string>& session_id,
                                      const std::vector<std::string>& whitelist,
                                      const std::vector<std::string>& in_hosts_file);

// One SessionRow::to_json() object per row, in order.
nlohmann::json session_rows_json(const std::vector<SessionRow>& rows);

// One {"enabled", "grace_s", "process"} per row, in order.
nlohmann::json trigger_rows_json(const std::vector<TriggerRow>& rows);

}  // namespace vt
