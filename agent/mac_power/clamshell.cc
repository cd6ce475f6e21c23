/*
 * Turns polled lid readings into edge events: run() passes each one to on_reading(), which updates
 * the shared flag and compares it with the last known state.
 */
#include "agent/mac_power/clamshell.h"

#include "common/log.h"

namespace vt::mac_power {
namespace {
constexpr const char* kTarget = "vellumtided::mac_power";
}

ClamshellWatch::ClamshellWatch(std::atomic<bool>& lid_flag, EventSender tx)
    : lid_flag_(lid_flag), tx_(std::move(tx)) {}

void ClamshellWatch::on_reading(std::optional<bool> closed) {
  if (!closed) return;  // unknown: retried at the next interval
  lid_flag_.store(*closed, std::memory_order_relaxed);
  if (!previous_) {
    // The state found at start is only recorded.
    previous_ = closed;
    return;
  }
  // Both optionals hold values here; closed, unknown, open still compares open with closed and
  // posts Wake.
  if (*closed && !*previous_) {
    log::info(kTarget, "clamshell: lid closed (caffeinate-aware path)");
    (void)tx_->try_send(event::Sleep{});
  } else if (!*closed && *previous_) {
    log::info(kTarget, "clamshell: lid opened");
    (void)tx_->try_send(event::Wake{});
  }
  // Advances even when try_send fails, so a dropped event isn't retried on the next reading.
  previous_ = closed;
}

void ClamshellWatch::run(const std::function<bool()>& wait,
                         const std::function<std::optional<bool>()>& read) {
  while (wait()) on_reading(read());
}

}  // namespace vt::mac_power
