// The "clamshell-watch" side: the lid read every 2 s.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "agent/event/agent_event.h"

namespace vt::mac_power {

inline constexpr std::chrono::seconds kClamshellInterval{2};

class ClamshellWatch {
 public:
  ClamshellWatch(std::atomic<bool>& lid_flag, EventSender tx);

  // Handles one reading (the one taken at start-up, then one after each
  // interval): unknown changes nothing; a known one is written to the lid
  // flag; the first known reading posts nothing, later changes post Sleep
  // (closed) or Wake (opened).
  void on_reading(std::optional<bool> closed);

  // Repeats "wait, read, on_reading" while `wait` returns true (always, in
  // the agent).
  void run(const std::function<bool()>& wait, const std::function<std::optional<bool>()>& read);

 private:
  std::atomic<bool>& lid_flag_;
  EventSender tx_;
  std::optional<bool> previous_;
};

}  // namespace vt::mac_power
