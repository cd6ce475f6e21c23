// Sleep, wake and lid observation for the session engine.
//
// install() reads the lid once, which only sets LID_CLOSED, and starts two
// threads that live as long as the process:
//   "mac-power"        system power notifications: will-sleep sets LID_CLOSED,
//                      posts Sleep and holds the sleep for at most 5 s until
//                      ack_sleep(); has-powered-on clears LID_CLOSED and posts
//                      Wake; can-sleep is allowed at once.
//   "clamshell-watch"  reads the lid every 2 s; changes from the last known
//                      reading post Sleep (closed) or Wake (opened). When the
//                      lid read unknown so far, its first known reading only
//                      sets LID_CLOSED.
// Sleep and Wake are sent without waiting: when the channel is full or closed
// they are dropped.
//
// On Linux the power notifications come from systemd-logind (or from the test
// socket named by VELLUMTIDE_POWER_EVENTS) and the lid from
// /proc/acpi/button/lid/*/state (or the file named by VELLUMTIDE_LID_STATE);
// see platform/power/.
#pragma once

#include <atomic>
#include <optional>

#include "agent/event/agent_event.h"
#include "common/error.h"

namespace vt::mac_power {

// The lid is closed or the system is going to sleep. Written only by the two
// threads above; read by the process watcher and the engine with plain
// relaxed loads.
inline std::atomic<bool> LID_CLOSED{false};

inline bool lid_flag() {
  return LID_CLOSED.load(std::memory_order_relaxed);
}

// Reads the lid, then starts both threads with a clone of the event sender;
// returns without waiting for them. Called before the agent serves any
// request, so that a lid closed at start-up counts from the first one.
// A second call logs WARN "mac_power::install called twice — ignoring" and
// does nothing. Fails with "failed to spawn mac-power thread" or "failed to
// spawn clamshell-watch thread" when a thread cannot be created (start-up
// treats that as fatal).
Status install(EventSender tx);

// The engine calls this after it has handled every Sleep event (from either
// thread); it ends a pending will-sleep hold. Harmless when nobody waits.
void ack_sleep();

// Reads the lid now: true = closed, false = open, none = unknown.
std::optional<bool> lid_closed();

}  // namespace vt::mac_power
