#include "agent/mac_power/power_observer.h"

#include "common/log.h"

namespace vt::mac_power {
namespace {
constexpr const char* kTarget = "vellumtided::mac_power";
}

PowerObserver::PowerObserver(std::atomic<bool>& lid_flag, EventSender tx,
                             std::chrono::milliseconds hold)
    : lid_flag_(lid_flag), tx_(std::move(tx)), hold_(hold) {}

void PowerObserver::power_callback(power::PowerMessage message, power::PowerToken token) {
  switch (message) {
    case power::PowerMessage::kCanSystemSleep:
      // Sleep is never vetoed from here.
      if (root_port_) root_port_->allow_power_change(token);
      return;
    case power::PowerMessage::kSystemWillSleep:
      lid_flag_.store(true, std::memory_order_relaxed);
      // The wait happens even when the channel was full: then only an
      // acknowledgement of some other Sleep ends it early.
      ack_.hold([&] { (void)tx_->try_send(event::Sleep{}); }, hold_);
      if (root_port_) root_port_->allow_power_change(token);
      return;
    case power::PowerMessage::kSystemHasPoweredOn:
      lid_flag_.store(false, std::memory_order_relaxed);
      (void)tx_->try_send(event::Wake{});
      return;
  }
}

void PowerObserver::run(
    const std::function<Result<std::unique_ptr<power::SystemPower>>()>& register_source,
    const std::function<void(power::SystemPower&)>& on_ready) {
  auto source = register_source();
  if (!source.ok()) {
    // Says why: on Linux, most often no system bus (a container) or no
    // logind on it.
    log::error(kTarget, "sleep/wake notifications unavailable: " + source.error().chain());
    return;
  }
  root_port_ = source->get();
  log::info(kTarget, "mac-power: sleep/wake observer installed");
  if (on_ready) on_ready(**source);
  Status ended =
      (*source)->run([this](power::PowerMessage m, power::PowerToken t) { power_callback(m, t); });
  root_port_ = nullptr;
  if (!ended.ok()) {
    log::error(kTarget, "sleep/wake notifications stopped", {{"error", ended.error().chain()}});
  }
}

}  // namespace vt::mac_power
