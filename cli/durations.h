// Readers of the numbers and time texts typed on the command line. Errors
// carry the usual texts of an integer reader ("invalid digit found in
// string" and the like) so a user sees the same wording everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt::cli {

// Decimal digits with an optional leading "+"; nothing else (no blanks, no
// "0x", no sign "-").
Result<std::uint64_t> parse_u64_decimal(std::string_view text);
Result<std::uint32_t> parse_u32_decimal(std::string_view text);
// Decimal digits with an optional leading "+" or "-".
Result<std::int64_t> parse_i64_decimal(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// "45" (minutes), "45m", "90s", "2h" with blanks around allowed; seconds.
// A text that does not read says so and lists the accepted forms, with the
// integer reader's words as the cause.
Result<std::uint64_t> parse_duration(std::string_view text);

// A duration as milliseconds, as the agent reads a grant's length: a signed
// 64-bit number. A duration that does not fit is "duration too large".
Result<std::int64_t> parse_duration_ms(std::string_view text);

// The current time in Unix ms, the `now_ms` of parse_since.
std::int64_t now_unix_ms();

// The --since text of `audit` ("7 days ago", "2h ago", "30m") as Unix ms,
// counted back from `now_ms` (the current time in Unix ms).
Result<std::int64_t> parse_since(std::string_view text, std::int64_t now_ms);

}  // namespace vt::cli
