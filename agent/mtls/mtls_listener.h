// The phones' local link: a TLS 1.2/1.3 server with mandatory client
// certificates, each checked against the live pinned list of the pairing
// manager. Every accepted phone gets one reader (frames into the engine as
// PhoneCommand) and one writer (frames from the connection registry).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/event/agent_event.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/transport/connection_registry.h"
#include "common/error.h"
#include "platform/socket/tcp_keepalive.h"

namespace asio {
class io_context;
}  // namespace asio

namespace vt {

class Runtime;

inline constexpr uint16_t kPhonePort = 57327;
// The longest frame body a phone may send (0xFFFFF).
inline constexpr uint32_t kMaxPhoneFrameLen = 1048575;
// A handshake that takes longer is cut off, and at most this many run at
// once, so that a slow or hostile host cannot tie up the agent.
inline constexpr std::chrono::milliseconds kHandshakeLimit{10000};
inline constexpr size_t kMaxHandshakes = 64;
// Pause after a failed accept.
inline constexpr std::chrono::milliseconds kPhoneAcceptRetryDelay{250};

struct PhoneListenerOptions {
  std::string address = "0.0.0.0";
  // None: VELLUMTIDE_PHONE_PORT when set, else kPhonePort. 0 lets the
  // system choose.
  std::optional<uint16_t> port;
  // Runs once the TLS listener is bound, with its port: the pairing listener
  // and the service advertisement start here.
  std::function<void(uint16_t port)> on_listening;
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
  // Finds a phone that vanished without closing within about a minute.
  // None: VELLUMTIDE_PHONE_KEEPALIVE_S when set, else the defaults.
  std::optional<sock::TcpKeepalive> keepalive;
  // Tests: runs after a connection's pin check, just before it registers.
  std::function<void(const std::string& device_id)> before_register;
};

// The keepalive of phone sockets: 30 s idle, 10 s between probes, 3 probes;
// VELLUMTIDE_PHONE_KEEPALIVE_S (1 to 30) sets both times to that many
// seconds instead. An error when the value is not such a number.
Result<sock::TcpKeepalive> phone_keepalive_from_env();

// The port VELLUMTIDE_PHONE_PORT names (kPhonePort when unset), or an error
// when it is not a number from 0 to 65535.
Result<uint16_t> phone_port_from_env();

// Builds the TLS settings, binds the listener and serves it on `io`'s
// threads for the rest of the process. Returns the bound port, or 0 after a
// failure (logged as ERROR; the agent runs on without the local link).
uint16_t transport_listeners_task(asio::io_context& io, std::shared_ptr<PairingManager> pairing,
                                  EventSender events, std::shared_ptr<ConnectionRegistry> registry,
                                  PhoneListenerOptions options = {});
uint16_t transport_listeners_task(Runtime& runtime, std::shared_ptr<PairingManager> pairing,
                                  EventSender events, std::shared_ptr<ConnectionRegistry> registry,
                                  PhoneListenerOptions options = {});

}  // namespace vt
