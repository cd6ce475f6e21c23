#include "agent/triggers/feed.h"

#include "common/decimal.h"

namespace vt {

FeedEnv system_feed_env() {
  return FeedEnv{http::perform, std::make_shared<SystemClock>()};
}

int64_t unix_secs_now(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
      .count();
}

bool feed_cache_fresh(const std::optional<std::string>& stored, int64_t now) {
  const int64_t at = stored ? parse_i64_decimal(*stored).value_or(0) : 0;
  if (at >= now) return true;
  // now > at, so the unsigned difference is exact even across the sign.
  const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(at);
  return age <= static_cast<uint64_t>(kFeedMaxAgeSecs);
}

}  // namespace vt
