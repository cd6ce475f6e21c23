/*
 * Passes frames from pushers that may wait to a writer that never does. State changes happen under
 * one mutex, and the condition variable and wakeup hook are signalled after it is released, so a
 * hook may call back into the queue without deadlock.
 */
#include "agent/transport/frame_queue.h"

#include <utility>

namespace vt {

FrameQueue::PushResult FrameQueue::push(Frame frame, std::chrono::milliseconds room_wait) {
  {
    std::unique_lock<std::mutex> g(mu_);
    const bool room =
        room_.wait_for(g, room_wait, [&] { return closed_ || frames_.size() < capacity_; });
    // Closing ends the wait too, so this is tested before room: a closed queue gives kClosed even
    // with free space.
    if (closed_) return PushResult::kClosed;
    if (!room) return PushResult::kTimedOut;
    frames_.push_back(std::move(frame));
  }
  wake();
  return PushResult::kQueued;
}

std::optional<Frame> FrameQueue::try_pop() {
  std::optional<Frame> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A queue that is closed but not stopped still yields its frames, oldest first.
    if (stopped_ || frames_.empty()) return std::nullopt;
    out = std::move(frames_.front());
    frames_.pop_front();
  }
  room_.notify_one();
  return out;
}

void FrameQueue::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  room_.notify_all();
  wake();
}

void FrameQueue::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    stopped_ = true;
    frames_.clear();
  }
  room_.notify_all();
  wake();
}

bool FrameQueue::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

bool FrameQueue::stopped() const {
  std::lock_guard<std::mutex> g(mu_);
  return stopped_;
}

size_t FrameQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_.size();
}

void FrameQueue::wake() {
  if (wakeup_) wakeup_();
}

}  // namespace vt
