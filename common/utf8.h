// Strict UTF-8 decoding for text that comes from the environment, files or peers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vt {

// Decodes the well-formed UTF-8 sequence starting at `text[pos]`: the code
// point and the sequence's length (1 to 4). None when the bytes there are not
// one: a stray or truncated byte, an overlong form, a surrogate or a value
// above U+10FFFF. `pos` must be inside `text`.
std::optional<std::pair<char32_t, size_t>> decode_utf8_at(std::string_view text, size_t pos);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace vt
