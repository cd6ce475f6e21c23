// UTF-8 well-formedness, one sequence at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace vt::json {

// Length of the well-formed UTF-8 sequence that starts `s` (1 to 4), or 0
// when it is malformed: a stray or truncated byte, an overlong form, a
// surrogate or a value above U+10FFFF. `s` must not be empty.
size_t utf8_sequence_length(std::string_view s);

}  // namespace vt::json
