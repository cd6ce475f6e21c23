/*
 * Stands in for the phone side of the transport: both send paths funnel into one recorder, which
 * logs the push and then picks the answer from the set of unreachable phones. A phone has to be
 * marked before the send it should affect. Nothing here takes a lock, so calls from several
 * threads must not overlap.
 */
#include "agent/session/testing/fake_phone_transport.h"

#include <stdexcept>

namespace vt::testing {

// Decodes on demand, so a push with malformed bytes is still recorded and throws only when its
// command is asked for.
v1::Command FakePhoneTransport::Push::command() const {
  auto decoded = v1::Command::decode(bytes);
  if (!decoded.ok())
    throw std::runtime_error("pushed bytes do not decode: " + decoded.error().message());
  return std::move(decoded).value();
}

void FakePhoneTransport::set_reachable(const std::string& device_id, bool reachable) {
  if (reachable) {
    unreachable_.erase(device_id);
  } else {
    unreachable_.insert(device_id);
  }
}

void FakePhoneTransport::set_connected(const std::string& device_id, bool connected) {
  if (connected) {
    connected_.insert(device_id);
  } else {
    connected_.erase(device_id);
  }
}

SendResult FakePhoneTransport::record(Transport& transport, const PushPayload& payload, bool dual) {
  // Recorded before the reachability check, so failed sends count too: two failures and one
  // success leave three entries.
  pushes.push_back(Push{transport.device_id, payload.command_type, payload.bytes, dual, transport});
  if (unreachable_.count(transport.device_id)) {
    return SendResult::failed(TransportError::relay_error("relay answered 503"));
  }
  return SendResult::delivered();
}

SendResult FakePhoneTransport::send(Transport& transport, const PushPayload& payload) {
  return record(transport, payload, false);
}

SendResult FakePhoneTransport::dual_channel_send(Transport& transport, const PushPayload& payload) {
  return record(transport, payload, true);
}

void FakePhoneTransport::signal_activity_start(const ActivityStart& request) {
  activity_starts.push_back(request);
}

void FakePhoneTransport::drop_connection(const std::string& device_id) {
  dropped.push_back(device_id);
  connected_.erase(device_id);
}

std::vector<std::string> FakePhoneTransport::command_types() const {
  std::vector<std::string> out;
  for (const Push& p : pushes) out.push_back(p.command_type);
  return out;
}

std::vector<FakePhoneTransport::Push> FakePhoneTransport::of_type(
    const std::string& command_type) const {
  std::vector<Push> out;
  for (const Push& p : pushes) {
    if (p.command_type == command_type) out.push_back(p);
  }
  return out;
}

// Empties the records only; a phone marked unreachable earlier still fails afterwards.
void FakePhoneTransport::clear() {
  pushes.clear();
  activity_starts.clear();
  dropped.clear();
}

}  // namespace vt::testing
