// The phone transport of the running agent: the live local link through the
// connection registry, and the relay path beside it.
#pragma once

#include <memory>
#include <string>

#include "agent/transport/connection_registry.h"
#include "agent/transport/phone_transport.h"

namespace vt {

class LinkedPhoneTransport final : public PhoneTransport {
 public:
  LinkedPhoneTransport(std::shared_ptr<ConnectionRegistry> registry,
                       std::shared_ptr<RelayPath> relay);

  // The local link first; the relay only when that fails. Logs each change
  // of path once.
  SendResult send(Transport& transport, const PushPayload& payload) override;
  // Both paths, run together to completion; delivered when either took it.
  SendResult dual_channel_send(Transport& transport, const PushPayload& payload) override;
  void signal_activity_start(const ActivityStart& request) override;
  void drop_connection(const std::string& device_id) override;

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<RelayPath> relay_;
};

}  // namespace vt
