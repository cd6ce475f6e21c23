/*
 * Announces a service through the dns_sd C interface and ties the announcement to the life of an
 * object. The bytes built by txt_record go to register_service, which passes them on and wraps the
 * resulting reference in a DnssdRegistration; destroying that object gives the reference back. An
 * environment variable quiets the compatibility layer and has to be set before the first
 * registration.
 */
#include "platform/bonjour/bonjour.h"

#include <arpa/inet.h>
#include <dns_sd.h>

#include <cstdlib>

namespace vt::bonjour {
namespace {

// Codes without a case become "error"; register_service adds the number, so they can still be told
// apart.
const char* error_name(DNSServiceErrorType e) {
  switch (e) {
    case kDNSServiceErr_Unknown:
      return "service not running";  // what the compatibility layer reports without a daemon
    case kDNSServiceErr_NoMemory:
      return "no memory";
    case kDNSServiceErr_BadParam:
      return "bad parameter";
    case kDNSServiceErr_BadState:
      return "bad state";
    case kDNSServiceErr_Unsupported:
      return "unsupported";
    case kDNSServiceErr_NotInitialized:
      return "not initialized";
    case kDNSServiceErr_AlreadyRegistered:
      return "already registered";
    case kDNSServiceErr_NameConflict:
      return "name conflict";
    case kDNSServiceErr_Invalid:
      return "invalid";
    case kDNSServiceErr_Incompatible:
      return "incompatible daemon";
    case kDNSServiceErr_Refused:
      return "refused";
    default:
      return "error";
  }
}

class DnssdRegistration final : public Registration {
 public:
  // Takes over the reference, which the destructor deallocates.
  explicit DnssdRegistration(DNSServiceRef ref) : ref_(ref) {}
  ~DnssdRegistration() override { DNSServiceRefDeallocate(ref_); }

 private:
  DNSServiceRef ref_;
};

// The outcome arrives only if someone processes the reference's results;
// the registration itself stands without that.
void on_registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
                   const char*, void*) {}

}  // namespace

void silence_compat_banner() {
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
}

Result<std::string> txt_record(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // 255 is the largest length one byte can hold.
    if (e.size() > 255) return Error("TXT entry longer than 255 bytes");
    out.push_back(static_cast<char>(static_cast<unsigned char>(e.size())));
    out += e;
  }
  return out;
}

Result<std::unique_ptr<Registration>> register_service(const std::string& name,
                                                       const std::string& type, uint16_t port,
                                                       const std::string& txt) {
  // The length is passed as 16 bits; 65536 would wrap to 0.
  if (txt.size() > 65535) return Error("TXT data longer than 65535 bytes");
  DNSServiceRef ref = nullptr;
  // The null domain and host select the defaults, and the port goes in network byte order. Success
  // means the request was accepted; a later outcome would go to on_registered, which ignores it.
  const DNSServiceErrorType err =
      DNSServiceRegister(&ref, 0, 0, name.c_str(), type.c_str(), nullptr, nullptr, htons(port),
                         static_cast<uint16_t>(txt.size()), txt.data(), on_registered, nullptr);
  if (err != kDNSServiceErr_NoError) {
    return Error(std::string("DNSServiceRegister failed: ") + error_name(err) + " (" +
                 std::to_string(err) + ")");
  }
  return std::unique_ptr<Registration>(new DnssdRegistration(ref));
}

}  // namespace vt::bonjour
