// The engine's session state: one value at a time, each timed state owning
// the cancel handle of its one timer. Replacing or dropping the value drops
// the handle, and the timer then ends without posting anything.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/oneshot.h"

namespace vt {

// The sending half of a cancellable timer; dropping it cancels the timer.
using TimerCancel = OneShot<std::monostate>::Sender;
using TimerCancelled = OneShot<std::monostate>::Receiver;

// Process names that keep a session going, in ascending byte order.
using TriggerSet = std::set<std::string>;

// Members joined with ", " in ascending order (empty text for no members).
std::string join_triggers(const TriggerSet& triggers);

namespace session_state {
struct Idle {};
struct GracePeriod {
  std::string process;
  TimerCancel cancel;
  SystemTime deadline;
  // Other trigger processes reported while this grace period ran.
  TriggerSet passed_over;
};
struct BlockingActive {
  std::string session_id;
  std::string trigger_source;
  TriggerSet triggers;
  TimerCancel cancel;  // the end timer
  SystemTime started_at;
  SystemTime ends_at;  // scheduled end, fixed at start
  bool mac_blocked = false;
};
// Exists only while end_session runs.
struct Unblocking {
  std::string session_id;
};
struct Paused {
  std::string session_id;
  std::string trigger_source;
  TriggerSet triggers;
  TimerCancel cancel;  // the pause timer
  SystemTime started_at;
  SystemTime ends_at;  // scheduled end of the session, not of the pause
  SystemTime paused_until;
};
}  // namespace session_state

using SessionState =
    std::variant<session_state::Idle, session_state::GracePeriod, session_state::BlockingActive,
                 session_state::Unblocking, session_state::Paused>;

// "idle", "grace_period", "blocking_active", "unblocking", "paused".
std::string_view state_text(const SessionState& state);

// The record of the Live Activity the phones show for the current or last
// session.
struct LiveActivity {
  std::string la_session_id;
  SystemTime la_started_at;
  SystemTime la_last_used_at;
};

// Whole Unix milliseconds / seconds of a date-time (toward zero).
int64_t unix_ms(SystemTime t);
int64_t unix_secs(SystemTime t);

}  // namespace vt
