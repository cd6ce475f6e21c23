// The Bonjour record through which phones find this Mac: the mutual-TLS
// port, and in its TXT data the Mac's UUID and the pairing port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/bonjour/bonjour.h"

namespace vt {

inline constexpr char kBonjourName[] = "VellumTide";
inline constexpr char kBonjourType[] = "_vellumtide._tcp";
// "uuid=" + mac_uuid, then "pair_port=" + the port when it is not 0.
std::vector<std::string> bonjour_txt_entries(const std::string& mac_uuid, uint16_t pair_port);

// Seams for tests: how the record is registered and how the thread waits.
struct BonjourHooks {
  std::function<Result<std::unique_ptr<bonjour::Registration>>(
      const std::string& name, const std::string& type, uint16_t port, const std::string& txt)>
      register_service = bonjour::register_service;
  // Returns only if the registration is to be withdrawn.
  std::function<void()> park;
};

// Registers the record for the phones' TLS port `tls_port` and keeps this thread for as long as it
// stays (until `hooks.park` returns; without it, the life of the process). A refusal is logged once
// as a WARN and the function returns; nothing retries.
void advertise_bonjour(const std::string& mac_uuid, uint16_t tls_port, uint16_t pair_port,
                       const BonjourHooks& hooks = {});

}  // namespace vt
