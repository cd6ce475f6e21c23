// The stored form of a blocklist (the `domains` column of `blocklists`): a
// compact JSON array of domain strings. Pure functions, so the reader can be
// tested and fuzzed without a database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt {

// The domains of a stored list, in order; an error (the JSON reader's text)
// when the text is not a JSON array of strings.
Result<std::vector<std::string>> parse_blocklist_json(std::string_view text);

// The list as compact JSON (no spaces); an error when a domain is not valid
// UTF-8.
Result<std::string> blocklist_json(const std::vector<std::string>& domains);

}  // namespace vt
