// The URLs this client accepts: scheme://host[:port][/path][?query][#fragment]
// with an http or https scheme, a host name, dotted IPv4 address or [IPv6]
// literal, and printable ASCII only. Anything else is refused, so that what
// is checked is exactly what is connected to and sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt::http {

struct Url {
  std::string scheme;  // lowercase
  std::string host;    // lowercase; an IPv6 literal without its brackets
  bool host_is_ip = false;
  bool host_is_v6 = false;
  uint16_t port = 0;          // the scheme's default when none is written
  bool port_written = false;  // the URL names the port
  std::string target;         // path and query as sent ("/" when empty)
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;

  // The Host header's value: the host (bracketed when IPv6) and the port
  // when it is not the scheme's default.
  std::string authority() const;
};

// Splits a URL; "not a valid URL: <url>" for anything it cannot read,
// "URL must use https://: <url>" for another scheme.
Result<Url> parse_url(std::string_view url);

// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(const Url& url);

}  // namespace vt::http
