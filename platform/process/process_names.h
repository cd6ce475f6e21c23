// Turning the output of `ps ax -o comm=` into a set of process names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.h"
#include "platform/process/icu_library.h"

namespace vt::process {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (locale-independent; "İ" becomes "i̇", a word-final
// "Σ" becomes "ς"). ASCII text is lower-cased here; other text through ICU,
// and an error when it cannot be loaded. Invalid UTF-8 is read as U+FFFD.
Result<std::string> unicode_lower(std::string_view utf8, IcuSource icu = system_icu);

// `utf8` without the Unicode White_Space at either end. ASCII ends are
// judged here; a non-ASCII character at an end through ICU, and an error
// when it cannot be loaded. Bytes that are not UTF-8 are not white space.
Result<std::string_view> trim_unicode_white_space(std::string_view utf8,
                                                  IcuSource icu = system_icu);

struct RunningNames {
  std::unordered_set<std::string> names;
  // Why some names with non-ASCII text were kept as given (neither trimmed
  // nor lower-cased): ICU could not be loaded.
  Status unicode = {};
};

// The set of running names. Every line counts, the last one too when no line
// feed ends it, and a CR left from CRLF output is ignored; each line is
// trimmed of Unicode white space; its last path component is taken (trailing
// "/" and "." components ignored), or the whole trimmed line when there is
// none (an empty line, "/", a path ending in ".."); then it is lower-cased.
// So "/Applications/Cursor.app/Contents/MacOS/Cursor" gives "cursor".
// Invalid UTF-8 is decoded with U+FFFD first.
RunningNames collect_running_names(std::string_view ps_output, IcuSource icu = system_icu);

// The kernel keeps at most this many bytes of a process's name, and `ps`
// lists it cut there.
inline constexpr std::size_t kListedNameLimit = 15;

// Whether `name` (lower-cased) runs according to `names`: listed whole, or,
// when it is longer than the kernel keeps, listed as its first
// kListedNameLimit bytes.
bool name_is_listed(const std::unordered_set<std::string>& names, const std::string& name);

}  // namespace vt::process
