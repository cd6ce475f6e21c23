// What the two feed tasks share: how they fetch, what time it is, and the
// once-a-day rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "platform/http/http_client.h"

namespace vt {

// Each whole request (connect, send, wait, read) of either feed.
inline constexpr std::chrono::milliseconds kFeedTimeout{5000};
// A feed fetched less than this long ago (counted across restarts) is not
// fetched again.
inline constexpr int64_t kFeedMaxAgeSecs = 86'400;

struct FeedEnv {
  std::function<http::Reply(const http::Request&)> fetch;
  std::shared_ptr<const Clock> clock;
};

// http::perform and the system clock.
FeedEnv system_feed_env();

// Whole Unix seconds of the wall clock.
int64_t unix_secs_now(const Clock& clock);

// Whether a feed stored at `stored` (Unix seconds as a signed decimal; a
// missing or malformed value counts as 0) is still fresh at `now`: less
// than a day and a second old, or in the future.
bool feed_cache_fresh(const std::optional<std::string>& stored, int64_t now);

using http::is_success_status;

}  // namespace vt
