// The tool's side of the control socket: one connection per request, one
// framed JSON request out, one framed JSON reply back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/protocol/messages.h"

namespace vt::cli {

// Where the agent listens: VELLUMTIDE_SOCKET, else agent.sock in the data
// directory under HOME (the agent's own rule).
std::string agent_socket_path();

// One exchange. Only the connect is bounded (3 s, "vellumtided not
// responding"); once connected it waits as long as the agent takes. Errors:
// "cannot connect to vellumtided — is it running?" plus the socket path and
// the system's reason, "response too large" (a reply over 64 MiB),
// "unexpected end of file", the JSON reader's message.
Result<IpcResponse> ipc_round_trip(const CliRequest& request);

// The outcome of an exchange that may also have run out of time.
struct BoundedReply {
  bool timed_out = false;
  Result<IpcResponse> reply = Error("timed out");
};

inline constexpr std::chrono::milliseconds kExchangeBound{2000};

// One exchange abandoned (connection closed) when `bound` passes first.
BoundedReply ipc_round_trip_bounded(const CliRequest& request,
                                    std::chrono::milliseconds bound = kExchangeBound);

// Several exchanges at the same time, each on its own connection and, with
// `bound`, each bounded on its own. Results in the order of `requests`.
std::vector<BoundedReply> ipc_round_trip_all(const std::vector<CliRequest>& requests,
                                             std::optional<std::chrono::milliseconds> bound);

}  // namespace vt::cli
