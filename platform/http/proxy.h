// Which proxy, if any, carries an https:// request: the http:// proxy named
// by https_proxy unless no_proxy excludes the host. The tunnel itself is an
// HTTP CONNECT; plain http:// URLs (loopback only) never use a proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/http/url.h"

namespace vt::http {

struct ProxyAddress {
  std::string host;  // an IPv6 literal without brackets
  uint16_t port = 0;

  bool operator==(const ProxyAddress&) const = default;
};

// `https_proxy`: "http://host[:port][/]" or "host[:port]" (port 1080 when
// none); empty means no proxy. `no_proxy`: a comma- or space-separated list
// of "*", host names (matching the name and its subdomains, a leading dot
// allowed), IP addresses and CIDR ranges. A proxy setting that cannot be
// used is an error rather than a silent direct connection.
Result<std::optional<ProxyAddress>> choose_proxy(const Url& target, std::string_view https_proxy,
                                                 std::string_view no_proxy);

}  // namespace vt::http
