// Turning the output of `ps ax -o comm=` into a set of process names.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace vt::process {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (locale-independent; "İ" becomes "i̇", a word-final
// "Σ" becomes "ς"). The input must be valid UTF-8.
std::string unicode_lower(std::string_view utf8);

// The set of running names: each line (split at line feeds, a carriage return
// before the line feed dropped, a last line without a line feed counted) is
// trimmed of Unicode white space; its last path component is taken (trailing
// "/" and "." components ignored), or the whole trimmed line when there is
// none (an empty line, "/", a path ending in ".."); then it is lower-cased.
// So "/Applications/Cursor.app/Contents/MacOS/Cursor" gives "cursor".
// Invalid UTF-8 is decoded with U+FFFD first.
std::unordered_set<std::string> collect_running_names(std::string_view ps_output);

}  // namespace vt::process
