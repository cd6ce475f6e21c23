#include "platform/localtime/local_day.h"

#include <time.h>

#include <algorithm>
#include <optional>

namespace vt::localtime {
namespace {

bool same_date(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

int64_t start_of_local_day_ms(int64_t unix_ms) {
  // Whole seconds, rounded toward minus infinity.
  const int64_t secs = unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0);
  const time_t t = static_cast<time_t>(secs);
  struct tm today;
  if (localtime_r(&t, &today) == nullptr) return unix_ms;

  // Midnight read as standard time and as daylight time: mktime moves a
  // time that does not exist forward, so each candidate that still falls
  // on today's date is a real instant of today; the earliest one wins.
  std::optional<time_t> best;
  for (int isdst : {0, 1}) {
    struct tm midnight = today;
    midnight.tm_hour = 0;
    midnight.tm_min = 0;
    midnight.tm_sec = 0;
    midnight.tm_isdst = isdst;
    const time_t candidate = mktime(&midnight);
    if (candidate == static_cast<time_t>(-1) || candidate > t) continue;
    struct tm check;
    if (localtime_r(&candidate, &check) == nullptr || !same_date(check, today)) continue;
    best = best ? std::min(*best, candidate) : candidate;
  }
  if (!best) {
    // No usable zone data: count back the clock time of day.
    best = t - (today.tm_hour * 3600 + today.tm_min * 60 + today.tm_sec);
  }
  return static_cast<int64_t>(*best) * 1000;
}

}  // namespace vt::localtime
