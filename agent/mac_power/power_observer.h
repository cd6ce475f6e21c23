// The "mac-power" side: system power messages become LID_CLOSED changes and
// Sleep/Wake events, and a will-sleep is held until the engine acknowledges.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "agent/event/agent_event.h"
#include "agent/mac_power/sleep_ack.h"
#include "common/error.h"
#include "platform/power/system_power.h"

namespace vt::mac_power {

// How long a will-sleep waits for the engine at most.
inline constexpr std::chrono::milliseconds kSleepHold{5000};

class PowerObserver {
 public:
  PowerObserver(std::atomic<bool>& lid_flag, EventSender tx,
                std::chrono::milliseconds hold = kSleepHold);

  // Handles one system power message on the power thread: can-sleep is
  // allowed at once; will-sleep sets the lid flag, tries to post Sleep, waits
  // for ack_sleep() (at most the hold) and then allows; has-powered-on clears
  // the flag and tries to post Wake.
  void power_callback(power::PowerMessage message, power::PowerToken token);

  // The engine has handled a Sleep.
  void ack_sleep() { ack_.ack(); }

  // Registers for power messages and runs them through power_callback until
  // the source ends. A failed registration logs an ERROR with its cause and
  // returns at once (the agent goes on without sleep/wake notifications). `on_ready`
  // sees the registered source (tests use it to stop the run).
  void run(const std::function<Result<std::unique_ptr<power::SystemPower>>()>& register_source,
           const std::function<void(power::SystemPower&)>& on_ready = {});

 private:
  std::atomic<bool>& lid_flag_;
  EventSender tx_;
  std::chrono::milliseconds hold_;
  SleepAck ack_;
  // Set while a registered source runs; no change is allowed without it.
  power::SystemPower* root_port_ = nullptr;
};

}  // namespace vt::mac_power
