#include "agent/mac_power/mac_power.h"

#include <mutex>
#include <thread>

#include "agent/mac_power/clamshell.h"
#include "agent/mac_power/power_observer.h"
#include "common/log.h"
#include "platform/power/lid.h"
#include "platform/power/system_power.h"
#include "platform/process/thread.h"

namespace vt::mac_power {
namespace {

constexpr const char* kTarget = "vellumtided::mac_power";

// Set once by install() and never freed: the two threads use them for the
// life of the process.
std::mutex g_install_mu;
PowerObserver* g_observer = nullptr;
ClamshellWatch* g_clamshell = nullptr;

}  // namespace

Status install(EventSender tx) {
  std::lock_guard<std::mutex> g(g_install_mu);
  if (g_observer) {
    log::warn(kTarget, "mac_power::install called twice — ignoring");
    return ok_status();
  }
  g_observer = new PowerObserver(LID_CLOSED, tx);
  g_clamshell = new ClamshellWatch(LID_CLOSED, std::move(tx));
  // The lid as found at start-up, before the agent answers anyone: a lid
  // closed then refuses `start` from the first request. It is the reading
  // the thread's later ones are compared with.
  g_clamshell->on_reading(power::read_lid_state());

  PowerObserver* observer = g_observer;
  if (!process::spawn_detached_thread("mac-power", [observer] {
         observer->run([] { return power::register_for_system_power(); });
       }).ok()) {
    return Error("failed to spawn mac-power thread");
  }
  ClamshellWatch* clamshell = g_clamshell;
  if (!process::spawn_detached_thread("clamshell-watch", [clamshell] {
         clamshell->run(
             [] {
               std::this_thread::sleep_for(kClamshellInterval);
               return true;
             },
             [] { return power::read_lid_state(); });
       }).ok()) {
    return Error("failed to spawn clamshell-watch thread");
  }
  return ok_status();
}

void ack_sleep() {
  PowerObserver* observer;
  {
    std::lock_guard<std::mutex> g(g_install_mu);
    observer = g_observer;
  }
  if (observer) observer->ack_sleep();
}

std::optional<bool> lid_closed() {
  return power::read_lid_state();
}

}  // namespace vt::mac_power
