// Decimal texts as the settings table stores numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vt {

// A signed 64-bit decimal: an optional "+" or "-", then digits only. None
// for anything else, including an empty text and an overflow.
std::optional<int64_t> parse_i64_decimal(std::string_view text);

// An unsigned 32-bit decimal: an optional "+", then digits only. None for
// anything else, including an empty text and an overflow.
std::optional<uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace vt
