// The will-sleep handshake: the power thread holds the sleep until the engine
// has handled the Sleep it posted, or until a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vt::mac_power {

class SleepAck {
 public:
  // Clears the acknowledgement, runs `post` (which sends Sleep) and waits
  // until ack() or `limit` has passed since the wait began, whichever comes
  // first. True when acknowledged.
  bool hold(const std::function<void()>& post, std::chrono::milliseconds limit);

  // Sets the acknowledgement and wakes every waiter. With nobody waiting it
  // stays set until the next hold() clears it.
  void ack();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool acked_ = false;
};

}  // namespace vt::mac_power
