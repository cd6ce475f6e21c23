// The live local links to paired phones: at most one per device_id, the
// newest connection of that phone. Connection tasks register and deregister
// their link; the engine's pushes look a phone up and queue a frame; a
// removed device's link is dropped. The lock is held only around one map
// operation, never while a frame waits for room.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/transport/frame_queue.h"
#include "agent/transport/phone_transport.h"

namespace vt {

// How long a push waits for room in a phone's full frame queue before that
// phone counts as unreachable and its connection is closed.
inline constexpr std::chrono::milliseconds kFrameRoomWait{5000};

// One connection as the registry sees it: its frame queue and a way to end
// the connection from any thread (reader included).
class LiveLink {
 public:
  explicit LiveLink(std::function<void()> close_connection = {})
      : close_connection_(std::move(close_connection)) {}

  FrameQueue& queue() { return queue_; }
  // Stops the writer and ends the connection; safe to call more than once.
  void close_connection();

 private:
  FrameQueue queue_;
  std::function<void()> close_connection_;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(std::chrono::milliseconds room_wait = kFrameRoomWait)
      : room_wait_(room_wait) {}

  // Makes `link` the device's link. A previous link of the device is
  // replaced: its queue is closed, so its writer drains what it holds and
  // ends, while its reader goes on until that connection ends.
  void insert(const std::string& device_id, std::shared_ptr<LiveLink> link);

  // A connection's teardown: removes the device's entry only if it is still
  // `link` (a newer connection of the phone keeps its entry). True when
  // removed.
  bool remove_if_current(const std::string& device_id, const LiveLink* link);

  // Removes the device's entry and ends that connection, and every older
  // connection of the device that a newer one replaced but that is still
  // open (its reader still hands commands to the engine). True when there
  // was one.
  bool drop(const std::string& device_id);

  bool has_live_link(const std::string& device_id) const;

  // Queues one frame for the device's live link. BonjourUnavailable when
  // there is none, when the connection has closed, or when the queue stayed
  // full for the room wait (that connection is then closed).
  SendResult local_signal_send(const std::string& device_id, const PushPayload& payload);

 private:
  std::shared_ptr<LiveLink> find(const std::string& device_id) const;

  const std::chrono::milliseconds room_wait_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<LiveLink>> links_;
  // Replaced connections, until they end (the connection task owns its
  // link, so an expired entry is a connection that has ended).
  std::multimap<std::string, std::weak_ptr<LiveLink>> replaced_;
};

}  // namespace vt
