/*
 * Passes sends and activity starts to one shared RelayPath; the dual-channel send makes the same
 * single post as the plain one, having no second channel to use.
 */
#include "agent/relay/relay_only_transport.h"

#include <utility>

namespace vt {

RelayOnlyTransport::RelayOnlyTransport(std::shared_ptr<RelayPath> relay)
    : relay_(std::move(relay)) {}

SendResult RelayOnlyTransport::send(Transport& transport, const PushPayload& payload) {
  return relay_->relay_signal_post(transport, payload);
}

SendResult RelayOnlyTransport::dual_channel_send(Transport& transport, const PushPayload& payload) {
  return relay_->relay_signal_post(transport, payload);
}

void RelayOnlyTransport::signal_activity_start(const ActivityStart& request) {
  // The callback answers false for whatever string it is given.
  relay_->signal_activity_start(request, [](const std::string&) { return false; });
}

void RelayOnlyTransport::drop_connection(const std::string&) {}

}  // namespace vt
