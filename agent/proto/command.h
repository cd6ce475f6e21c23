// The phone messages of package vellumtide.v1 (schema: vellumtide.proto):
// plain records plus a hand-written codec for the protobuf binary format.
// Decoding is stricter than a general protobuf runtime: a known field with
// the wrong wire type is an error, and an error never yields a partial record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vt::v1 {

// Phone asks the Mac to start a session; the Mac announces its session.
struct StartBlocking {
  std::string session_id;
  int64_t expected_end_unix_ms = 0;
  std::string trigger_source;
  std::string la_session_id;
  int64_t la_started_at_unix_ms = 0;
  bool operator==(const StartBlocking&) const = default;
};

// The session that ended; empty session_id when the Mac is idle.
struct StopBlocking {
  std::string session_id;
  bool operator==(const StopBlocking&) const = default;
};

struct Ping {
  int64_t sent_at_unix_ms = 0;
  bool operator==(const Ping&) const = default;
};

// Pause length in seconds; 0 asks to resume at once.
struct PauseBlocking {
  uint32_t duration_secs = 0;
  bool operator==(const PauseBlocking&) const = default;
};

struct SessionRecord {
  std::string session_id;
  std::string trigger_source;
  int64_t started_at_unix_ms = 0;
  int64_t duration_ms = 0;
  bool was_completed = false;
  bool operator==(const SessionRecord&) const = default;
};

struct SetGracePeriod {
  uint32_t grace_seconds = 0;
  bool operator==(const SetGracePeriod&) const = default;
};

struct SetAgentEnabled {
  std::string process_name;
  bool enabled = false;
  bool operator==(const SetAgentEnabled&) const = default;
};

// The oneof body of a Command: exactly one member (field numbers 10-14, 16, 17
// in this order).
using Body = std::variant<StartBlocking, StopBlocking, Ping, PauseBlocking, SessionRecord,
                          SetGracePeriod, SetAgentEnabled>;

// The envelope of every message between the agent and the phone.
struct Command {
  std::string command_id;
  std::optional<Body> body;  // absent when no member is set
  int64_t sent_at_unix_ms = 0;

  // The complete encoding, in one buffer of exactly the encoded length.
  std::vector<uint8_t> encode_to_vec() const;
  // Decodes one whole buffer holding exactly one Command. The error text names
  // the fault and the message/field path where it happened.
  static Result<Command> decode(std::span<const uint8_t> bytes);

  bool operator==(const Command&) const = default;
};

// Deepest nesting decode accepts; the body member is level 1.
inline constexpr int kMaxDecodeDepth = 100;

}  // namespace vt::v1
