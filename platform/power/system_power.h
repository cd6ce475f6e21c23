// System power notifications: the machine is about to sleep, or woke up.
//
// Two sources, chosen by register_for_system_power():
//  - systemd-logind on the system D-Bus. A "delay" sleep inhibitor is held at
//    all times; PrepareForSleep(true) is kSystemWillSleep and
//    allow_power_change() releases the inhibitor so the sleep goes ahead
//    (logind itself waits at most InhibitDelayMaxSec, 5 s by default);
//    PrepareForSleep(false) takes a new inhibitor and is kSystemHasPoweredOn.
//    logind has no "may I sleep" question, so kCanSystemSleep never comes.
//  - When VELLUMTIDE_POWER_EVENTS names a path: a Unix stream socket listening
//    there (a stale socket file is replaced). Each line a client sends,
//    "can-sleep", "will-sleep" or "has-powered-on" (a carriage return before
//    the line feed is ignored), is one message; allow_power_change() answers
//    "allowed\n" on the connection that sent it. Other lines are ignored and
//    get no answer. Lets tests drive and time the sleep handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace vt::power {

enum class PowerMessage {
  kCanSystemSleep,
  kSystemWillSleep,
  kSystemHasPoweredOn,
};

// Names one delivered message for allow_power_change().
using PowerToken = uint64_t;

class SystemPower {
 public:
  using Handler = std::function<void(PowerMessage, PowerToken)>;

  virtual ~SystemPower() = default;

  // Delivers messages to `handler` on the calling thread, one at a time,
  // until stop() is called (then ok) or the source fails (the error).
  virtual Status run(const Handler& handler) = 0;

  // Lets the change announced by the message `token` go ahead. Call it on the
  // thread that runs run() (normally from inside the handler). Unknown or
  // already answered tokens are ignored.
  virtual void allow_power_change(PowerToken token) = 0;

  // Makes run() return soon; callable from any thread.
  virtual void stop() = 0;
};

// The test socket when VELLUMTIDE_POWER_EVENTS is set and not empty, else
// logind. An error when no system bus or no logind can be reached, or the
// socket cannot be set up.
Result<std::unique_ptr<SystemPower>> register_for_system_power();

Result<std::unique_ptr<SystemPower>> register_with_logind();
Result<std::unique_ptr<SystemPower>> listen_power_socket(const std::string& path);

}  // namespace vt::power
