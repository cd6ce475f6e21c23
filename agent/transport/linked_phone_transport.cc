/*
 * Delivers a push by trying the registry's local link and the relay, either in turn or side by
 * side. The single-path send keeps via_relay in the caller's Transport as the path last used
 * successfully, so that a switch is logged once and not per push. The dual send runs the local
 * push on a second thread, leaves that flag alone and merges the two results into one.
 */
#include "agent/transport/linked_phone_transport.h"

#include <exception>
#include <future>
#include <utility>

#include "common/log.h"

namespace vt {

namespace {

constexpr const char* kTarget = "vellumtided::transport";

// An error in the optional debug form the dual-send lines use.
std::string some_debug(const TransportError& e) {
  return "Some(" + e.debug_string() + ")";
}

}  // namespace

LinkedPhoneTransport::LinkedPhoneTransport(std::shared_ptr<ConnectionRegistry> registry,
                                           std::shared_ptr<RelayPath> relay)
    : registry_(std::move(registry)), relay_(std::move(relay)) {}

SendResult LinkedPhoneTransport::send(Transport& transport, const PushPayload& payload) {
  const std::string& device_id = transport.device_id;
  SendResult local = registry_->local_signal_send(device_id, payload);
  if (local.ok()) {
    if (transport.via_relay) {
      log::info(kTarget, "transport: Bonjour reachable again", {{"device_id", device_id}});
      transport.via_relay = false;
    }
    return local;
  }
  log::debug(kTarget, "transport: Bonjour unavailable — falling back to APNs",
             {{"device_id", device_id}});
  SendResult relayed = relay_->relay_signal_post(transport, payload);
  // The flag flips only on a successful post. While both paths fail it stays false, and the switch
  // is logged at the first push the relay takes.
  if (relayed.ok() && !transport.via_relay) {
    log::info(kTarget, "transport: now delivering via APNs", {{"device_id", device_id}});
    transport.via_relay = true;
  }
  return relayed;
}

SendResult LinkedPhoneTransport::dual_channel_send(Transport& transport,
                                                   const PushPayload& payload) {
  const std::string& device_id = transport.device_id;
  // The local side may wait for room in a full queue while the relay request
  // runs; neither cuts the other short.
  std::future<SendResult> local_future;
  // std::async throws when it cannot start a thread. local_future then stays invalid, which is how
  // the code below knows that the local push has not run yet.
  try {
    local_future = std::async(std::launch::async, [this, &device_id, &payload] {
      return registry_->local_signal_send(device_id, payload);
    });
  } catch (const std::exception&) {
    // No thread to spare: the paths run one after the other instead.
  }
  SendResult relayed = relay_->relay_signal_post(transport, payload);
  // Waiting here keeps the references captured by the task valid, since they refer to this call's
  // arguments. In the fallback case the local push starts only now, after the relay has answered.
  SendResult local =
      local_future.valid() ? local_future.get() : registry_->local_signal_send(device_id, payload);

  if (local.ok() && relayed.ok()) {
    log::debug(kTarget, "transport: dual-channel send — both delivered",
               {{"device_id", device_id}});
    return SendResult::delivered();
  }
  if (local.ok()) {
    // relayed.error holds a value here, because the case where both succeeded has already
    // returned.
    log::debug(kTarget, "transport: dual-channel send — bonjour ok, apns failed",
               {{"device_id", device_id}, {"apns_err", some_debug(*relayed.error)}});
    return SendResult::delivered();
  }
  if (relayed.ok()) {
    log::debug(kTarget, "transport: dual-channel send — apns ok, bonjour failed",
               {{"device_id", device_id}, {"bonjour_err", some_debug(*local.error)}});
    return SendResult::delivered();
  }
  log::warn(kTarget, "transport: dual-channel send — both paths failed",
            {{"device_id", device_id}, {"error", relayed.error->to_string()}});
  // The caller gets the relay's error; the local one is discarded.
  return relayed;
}

void LinkedPhoneTransport::signal_activity_start(const ActivityStart& request) {
  // The registry is asked at the moment the relay calls back for a device, so the answer reflects
  // links as they are then, not as they were when this call began.
  relay_->signal_activity_start(request, [this](const std::string& device_id) {
    return registry_->has_live_link(device_id);
  });
}

void LinkedPhoneTransport::drop_connection(const std::string& device_id) {
  registry_->drop(device_id);
}

}  // namespace vt
