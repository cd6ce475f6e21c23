/*
 * Turns session state into plain values for text and numbers: trigger sets into one line, states
 * into fixed names, times into Unix counts.
 */
#include "agent/session/session_state.h"

#include <chrono>
#include <type_traits>

namespace vt {

std::string join_triggers(const TriggerSet& triggers) {
  std::string out;
  for (const std::string& name : triggers) {
    // The separator goes before each name after the first, so claude and codex give "claude,
    // codex".
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string_view state_text(const SessionState& state) {
  return std::visit(
      [](const auto& s) -> std::string_view {
        using S = std::decay_t<decltype(s)>;
        // Each alternative needs its own branch; one without would reach the end without returning
        // a value.
        if constexpr (std::is_same_v<S, session_state::Idle>) return "idle";
        if constexpr (std::is_same_v<S, session_state::GracePeriod>) return "grace_period";
        if constexpr (std::is_same_v<S, session_state::BlockingActive>) return "blocking_active";
        if constexpr (std::is_same_v<S, session_state::Unblocking>) return "unblocking";
        if constexpr (std::is_same_v<S, session_state::Paused>) return "paused";
      },
      state);
}

int64_t unix_ms(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// 1,999 ms gives 1 and -1,500 ms gives -1.
int64_t unix_secs(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace vt
