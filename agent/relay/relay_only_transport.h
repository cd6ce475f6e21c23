// The phone transport while the agent has no local links: every phone is
// reached through the relay alone. The full transport (local link first,
// relay as fallback, both paths for stops) replaces it.
#pragma once

#include <memory>
#include <string>

#include "agent/transport/phone_transport.h"

namespace vt {

class RelayOnlyTransport final : public PhoneTransport {
 public:
  explicit RelayOnlyTransport(std::shared_ptr<RelayPath> relay);

  SendResult send(Transport& transport, const PushPayload& payload) override;
  SendResult dual_channel_send(Transport& transport, const PushPayload& payload) override;
  void signal_activity_start(const ActivityStart& request) override;
  void drop_connection(const std::string& device_id) override;

 private:
  std::shared_ptr<RelayPath> relay_;
};

}  // namespace vt
