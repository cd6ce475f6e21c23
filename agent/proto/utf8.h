// Strict UTF-8 check for protobuf string fields.
#pragma once

#include <string_view>

namespace vt::v1 {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace vt::v1
