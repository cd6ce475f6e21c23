/*
 * Converts a blocklist between its stored JSON text and a vector of domain strings, turning
 * nlohmann::json exceptions into Error results so that callers handle failure in both directions
 * through Result.
 */
#include "agent/db/blocklist_json.h"

#include <nlohmann/json.hpp>

namespace vt {

Result<std::vector<std::string>> parse_blocklist_json(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return Error("invalid type: expected a sequence of strings");
    std::vector<std::string> out;
    for (const auto& e : j) {
      // One element of another type refuses the whole list: ["a",null] gives an error, not a list
      // holding "a".
      if (!e.is_string()) return Error("invalid type: expected a string in the domain list");
      out.push_back(e.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

Result<std::string> blocklist_json(const std::vector<std::string>& domains) {
  try {
    return nlohmann::json(domains).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace vt
