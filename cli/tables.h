// Plain-text renderings of the agent's lists: fixed-width tables with a
// dashed rule, padded and cut by characters. A member of the wrong JSON type
// counts as missing and shows its column's fallback; text from the agent is
// printed with control characters replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/protocol/messages.h"

namespace vt::cli {

// Members of a JSON object; nullopt when `object` is no object, lacks `key`
// or holds another type there. json_i64 takes integers that fit in 64 signed
// bits (no fractions).
std::optional<std::string> json_string(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> json_i64(const nlohmann::json& object, const char* key);
bool json_is_true(const nlohmann::json& object, const char* key);

// Whole tables (header, rule, one line per element), each line ending in a
// line feed. `rows` must be a JSON array.
std::string render_devices_table(const nlohmann::json& rows);
std::string render_sessions_table(const nlohmann::json& rows);
std::string render_triggers_table(const nlohmann::json& rows);
// The blocklist's Status column is filled in while `show_status` (a session
// is active, or the hosts file still holds a block), else "—"; it says
// "unknown" for every entry while `names_unknown` (the hosts file holds a
// block whose names cannot be read). An entry that is no longer on the list
// ("listed": false) is still in the hosts file, and says so.
std::string render_blocklist_table(const nlohmann::json& domains, bool show_status,
                                   bool names_unknown = false);
// True for a blocklist row of a name no longer on the list ("listed":
// false) that the hosts file still blocks.
bool blocklist_entry_unlisted(const nlohmann::json& entry);
std::string render_errors_table(const nlohmann::json& rows);

// One line per audit entry, no header.
std::string render_audit(const std::vector<AuditEntry>& entries);

// `data` as indented JSON (two blanks per level, keys in order), with a
// final line feed.
std::string render_export(const nlohmann::json& data);

}  // namespace vt::cli
