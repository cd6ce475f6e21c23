/*
 * Builds the TXT entries, registers the service and then blocks the calling thread, because the
 * registration lives in a local of advertise_bonjour and lasts as long as that call. Callers
 * therefore need a thread they can give up.
 */
#include "agent/pair_listener/bonjour_advert.h"

#include <condition_variable>
#include <mutex>

#include "common/log.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::transport";

// Nothing ever wakes it: the record stays until the process ends.
void park_forever() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate stays false, so a spurious wakeup goes back to waiting.
  cv.wait(lock, [] { return false; });
}

}  // namespace

std::vector<std::string> bonjour_txt_entries(const std::string& mac_uuid, uint16_t pair_port) {
  std::vector<std::string> entries = {"uuid=" + mac_uuid};
  if (pair_port != 0) entries.push_back("pair_port=" + std::to_string(pair_port));
  return entries;
}

void advertise_bonjour(const std::string& mac_uuid, uint16_t tls_port, uint16_t pair_port,
                       const BonjourHooks& hooks) {
  auto txt = bonjour::txt_record(bonjour_txt_entries(mac_uuid, pair_port));
  // A TXT record that cannot be encoded becomes an error of the same Result type, so both failures
  // end in the one warning below.
  auto registered = txt.ok() ? hooks.register_service(kBonjourName, kBonjourType, tls_port, *txt)
                             : Result<std::unique_ptr<bonjour::Registration>>(txt.error());
  if (!registered.ok()) {
    log::warn(kTarget, "Bonjour registration failed — continuing without advertisement",
              {{"error", registered.error().message()}});
    return;
  }
  log::info(kTarget, "Bonjour advertised", {{"service", kBonjourType}});
  if (hooks.park) {
    hooks.park();
  } else {
    park_forever();
  }
  // The registration is withdrawn as it goes out of scope.
}

}  // namespace vt
