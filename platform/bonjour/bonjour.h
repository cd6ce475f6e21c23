// DNS Service Discovery registration (the system's mDNS responder through
// its dns_sd interface).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace vt::bonjour {

// Keeps the Avahi compatibility layer from printing its three-line banner on
// standard error at the first registration. Call before any thread starts
// (it sets an environment variable).
void silence_compat_banner();

// TXT data in the standard form: each entry as one length byte and its
// bytes, in order. Fails when an entry is longer than 255 bytes.
Result<std::string> txt_record(const std::vector<std::string>& entries);

// A live registration; destroying it withdraws the service.
class Registration {
 public:
  virtual ~Registration() = default;
};

// Registers `name` of `type` on `port` with the TXT data, in the default
// domain on this host. Fails with the responder's error, for instance when
// no responder runs ("DNSServiceRegister failed: service not running
// (-65537)").
Result<std::unique_ptr<Registration>> register_service(const std::string& name,
                                                       const std::string& type, uint16_t port,
                                                       const std::string& txt);

}  // namespace vt::bonjour
