/*
 * Tracks the current link of each phone and queues outgoing frames on it. links_ owns the current
 * link, while replaced_ holds weak references to displaced ones, so that drop can still close
 * those that live on. One shared mutex guards both maps; it is released before a queue is pushed
 * to or a link closed, so a slow link does not hold up the registry.
 */
#include "agent/transport/connection_registry.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "vellumtided::transport";
}  // namespace

void LiveLink::close_connection() {
  queue_.stop();
  if (close_connection_) close_connection_();
}

void ConnectionRegistry::insert(const std::string& device_id, std::shared_ptr<LiveLink> link) {
  std::shared_ptr<LiveLink> previous;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    auto& slot = links_[device_id];
    previous = std::exchange(slot, std::move(link));
    if (previous) {
      // Pruned on each replacement, so repeated reconnects do not pile up dead entries.
      std::erase_if(replaced_, [](const auto& entry) { return entry.second.expired(); });
      replaced_.emplace(device_id, previous);
    }
  }
  if (previous) previous->queue().close();
}

bool ConnectionRegistry::remove_if_current(const std::string& device_id, const LiveLink* link) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = links_.find(device_id);
  // Compared by pointer: if link A was replaced by B, a late removal of A returns false and B
  // stays registered.
  if (it == links_.end() || it->second.get() != link) return false;
  links_.erase(it);
  return true;
}

bool ConnectionRegistry::drop(const std::string& device_id) {
  std::vector<std::shared_ptr<LiveLink>> open;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (auto it = links_.find(device_id); it != links_.end()) {
      open.push_back(std::move(it->second));
      links_.erase(it);
    }
    auto [first, last] = replaced_.equal_range(device_id);
    for (auto it = first; it != last; ++it) {
      if (auto link = it->second.lock()) open.push_back(std::move(link));
    }
    replaced_.erase(first, last);
  }
  for (const auto& link : open) link->close_connection();
  // Also true when only a displaced link was still alive.
  return !open.empty();
}

bool ConnectionRegistry::has_live_link(const std::string& device_id) const {
  return find(device_id) != nullptr;
}

std::shared_ptr<LiveLink> ConnectionRegistry::find(const std::string& device_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = links_.find(device_id);
  return it == links_.end() ? nullptr : it->second;
}

SendResult ConnectionRegistry::local_signal_send(const std::string& device_id,
                                                 const PushPayload& payload) {
  // This reference keeps the link alive while the push waits for room, even if another thread
  // unregisters it.
  std::shared_ptr<LiveLink> link = find(device_id);
  if (!link) return SendResult::failed(TransportError::bonjour_unavailable(device_id));

  switch (link->queue().push(Frame{payload.bytes, payload.command_type}, room_wait_)) {
    case FrameQueue::PushResult::kQueued:
      return SendResult::delivered();
    case FrameQueue::PushResult::kClosed:
      break;
    case FrameQueue::PushResult::kTimedOut:
      // A phone that stops reading must not hold up every later push.
      log::warn(kTarget, "transport: frame queue full — closing connection",
                {{"device_id", device_id}});
      // The phone may have reconnected during the wait; the pointer check then leaves its new link
      // in place.
      remove_if_current(device_id, link.get());
      link->close_connection();
      break;
  }
  return SendResult::failed(TransportError::bonjour_unavailable(device_id));
}

}  // namespace vt
