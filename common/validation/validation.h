// Checks on what enters the blocking and trigger tables. Pure functions
// without state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vt {

// Normalises and checks a domain for the default blocklist. The result is
// the domain trimmed of Unicode white space, without trailing full stops and
// with ASCII letters lower-cased; a failure is an Error whose message is one
// of these texts (the first failing check wins, in this order):
//   "domain is empty"
//   "domain exceeds 253 chars"
//   "invalid label in domain"
//   "label may not start or end with '-'"
//   "label contains invalid character"
//   "domain must contain a dot"
//   "IP literals are not allowed"
//   "'<normalised domain>' is on the reject list"
Result<std::string> validate_domain(std::string_view input);

// True when `name` (trimmed of Unicode white space, ASCII letters
// lower-cased) is a shell or an operating-system process that is always
// running and so must never become a trigger. Exact matches only.
bool is_generic_process(std::string_view name);

// `text` without Unicode white space (the White_Space property) at either
// end. Bytes that are not valid UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vt
