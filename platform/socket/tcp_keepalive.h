// Keepalive on a connected TCP socket, so that a peer that vanished without
// closing (slept, left the network) is found dead instead of being waited
// for forever.
#pragma once

#include <chrono>

#include "common/error.h"

namespace vt::sock {

struct TcpKeepalive {
  std::chrono::seconds idle{30};      // quiet time before the first probe
  std::chrono::seconds interval{10};  // time between unanswered probes
  int probes = 3;                     // unanswered probes that end the link
};

// Turns keepalive on for the connected TCP socket `fd` with these times
// (each at least 1 s and 1 probe). Unacknowledged data waits no longer than
// the same total (idle + interval * probes), so a dead peer is found as
// soon whether the link is quiet or has pushes in flight. The error names
// the option the system refused.
Status set_tcp_keepalive(int fd, const TcpKeepalive& keepalive);

}  // namespace vt::sock
