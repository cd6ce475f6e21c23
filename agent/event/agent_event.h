// The one event type of the agent's main channel. Every component that wants
// the session engine to act sends one of these; the main loop hands them to
// the engine one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/proto/command.h"
#include "common/bounded_channel.h"
#include "common/oneshot.h"
#include "common/protocol/messages.h"

namespace vt {

inline constexpr size_t kEventChannelCapacity = 64;

namespace event {
// `report` is the watcher's number for the report (see KnownProcesses); 0
// when it carries none.
struct ProcessDetected {
  std::string process;
  uint64_t report = 0;
};
struct ProcessExited {
  std::string process;
  uint64_t report = 0;
};
struct GraceExpired {
  std::string process;
};
struct DurationReached {
  std::string session_id;
};
struct PauseExpired {
  std::string session_id;
};
// A control request and the slot for its one reply.
struct Ipc {
  CliRequest request;
  OneShot<IpcResponse>::Sender reply;
};
struct PhoneCommand {
  v1::Command command;
};
struct PhoneConnected {
  std::string device_id;
};
struct Wake {};
struct Sleep {};
struct Tick {};
struct SignalRetry {
  std::string session_id;
  std::vector<uint8_t> payload;  // an encoded Command
  uint32_t attempt = 0;
};
// Posted once at start-up, before any producer runs: the agent starts with
// no session, so whatever block a previous run left is lifted first.
struct RestoreHosts {};
}  // namespace event

// Variants in their fixed order.
using AgentEvent = std::variant<event::ProcessDetected, event::ProcessExited, event::GraceExpired,
                                event::DurationReached, event::PauseExpired, event::Ipc,
                                event::PhoneCommand, event::PhoneConnected, event::Wake,
                                event::Sleep, event::Tick, event::SignalRetry, event::RestoreHosts>;

using EventChannel = BoundedChannel<AgentEvent>;
// Producers hold a shared pointer to the one channel; the main loop alone
// receives from it.
using EventSender = std::shared_ptr<EventChannel>;

}  // namespace vt
