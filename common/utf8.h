// Strict UTF-8 check for text that comes from the environment or from files.
#pragma once

#include <string_view>

namespace vt {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace vt
