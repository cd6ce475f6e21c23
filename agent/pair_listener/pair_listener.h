// The plain-TCP pairing port: one framed PairRequest in, at most one framed
// PairResponse out, per connection. Open to the whole local network, so it
// bounds what a stranger can hold: the exchange's time and the number of
// connections served at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/db/shared_db.h"
#include "agent/pair_listener/pair_exchange.h"
#include "agent/pairing/pairing_manager.h"
#include "common/error.h"

namespace asio {
class io_context;
}  // namespace asio

namespace vt {

class Runtime;

// The whole exchange of one connection, from accept to the reply written.
inline constexpr std::chrono::milliseconds kPairExchangeLimit{10000};
// Pause after a failed accept (for instance when out of file descriptors).
inline constexpr std::chrono::milliseconds kPairAcceptRetryDelay{100};
// Connections served at once; more are closed as soon as they are accepted.
inline constexpr size_t kMaxPairConnections = 64;

struct PairListenerOptions {
  std::chrono::milliseconds exchange_limit = kPairExchangeLimit;
  size_t max_connections = kMaxPairConnections;
};

// Binds a TCP listener on `address`, port chosen by the system, and serves
// it on `io`'s threads for the rest of the process. Logs INFO "pair
// listener up" with the port, or ERROR "transport: pair listener bind
// failed"; returns the port or the bind's error.
Result<uint16_t> start_pair_listener(asio::io_context& io, const std::string& address,
                                     PairContext ctx, PairListenerOptions options = {});

// Starts everything that lets a phone pair: the pairing listener on every
// address of this machine and, on a blocking-pool thread until the runtime
// stops, the Bonjour record naming the phones' TLS port `tls_port` and the pairing port (without it
// when the bind failed). The manager learns the pairing port (0 when the
// bind failed), so that `pair` is refused while no phone could use an
// offer. `links`: the phones' live connections, which a re-pairing with
// another certificate ends.
void spawn_pairing_services(Runtime& runtime, std::shared_ptr<PairingManager> pairing, SharedDb db,
                            uint16_t tls_port, std::shared_ptr<ConnectionRegistry> links);

}  // namespace vt
