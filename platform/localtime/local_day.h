// Calendar days in the local time zone.
#pragma once

#include <cstdint>

namespace vt::localtime {

// The first instant (Unix milliseconds) of the local calendar date that
// contains `unix_ms`. Where the date's midnight does not exist (a clock
// change at midnight) this is the date's first existing instant; where it
// occurs twice, the earlier one.
int64_t start_of_local_day_ms(int64_t unix_ms);

}  // namespace vt::localtime
