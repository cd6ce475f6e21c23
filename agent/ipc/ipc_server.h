// The agent's control socket: a Unix-domain stream socket on which the
// command-line tool sends one framed request per connection and reads one
// framed reply. Requests reach the session engine as event::Ipc through the
// main event channel; the reply comes back through the event's one-shot
// slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/event/agent_event.h"

namespace asio {
class io_context;
}  // namespace asio

namespace vt {

class Runtime;

// How long a connection waits for the engine's answer, counted from the
// moment its request was read: a hand-off that waits for room in a full
// event channel spends the same time. Past it the reply is "agent timed
// out".
inline constexpr std::chrono::milliseconds kIpcReplyWait{5000};
// Pause after a failed accept (for instance when out of file descriptors).
inline constexpr std::chrono::milliseconds kIpcAcceptRetryDelay{100};
// Mode of the socket file: only its owner may connect.
inline constexpr unsigned kIpcSocketMode = 0600;

struct IpcServerOptions {
  std::chrono::milliseconds reply_wait = kIpcReplyWait;
  // The uid served besides root; none means this process's uid. Tests set
  // another uid to see their own connections refused.
  std::optional<uint32_t> own_uid;
};

// Binds the control socket at `socket_path` (after removing a socket file
// left there by an earlier run; anything else at the path is left alone and
// the bind fails), then serves it on `io`'s threads for the rest of the
// process. Returns once the socket is bound or the bind failed; a failure
// is logged ("failed to bind unix socket") and ends the server, the agent
// runs on without a control socket. Connections are served concurrently;
// a peer of another uid (root aside) is closed without a reply.
void ipc_server_task(asio::io_context& io, const std::string& socket_path, EventSender events,
                     IpcServerOptions options = {});

// The same, served on the agent runtime's workers.
void ipc_server_task(Runtime& runtime, const std::string& socket_path, EventSender events,
                     IpcServerOptions options = {});

}  // namespace vt
