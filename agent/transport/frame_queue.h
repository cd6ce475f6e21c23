// The bounded queue between the engine's pushes to one phone and that
// connection's writer. Pushes come from the engine's thread and may wait for
// room; the writer runs on the I/O workers and must never block, so it takes
// frames without waiting and is woken through a hook when there is news.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt {

inline constexpr size_t kFrameQueueCapacity = 32;

// One push: the encoded Command without its length prefix, and its command
// type (kept with the frame; the writer does not use it).
struct Frame {
  std::vector<uint8_t> bytes;
  std::string command_type;
};

class FrameQueue {
 public:
  enum class PushResult { kQueued, kClosed, kTimedOut };

  explicit FrameQueue(size_t capacity = kFrameQueueCapacity) : capacity_(capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Called after every push, close and stop, from the thread that made it,
  // outside the queue's lock. Set once, before the queue is shared.
  void set_wakeup(std::function<void()> wakeup) { wakeup_ = std::move(wakeup); }

  // Queues `frame`, waiting at most `room_wait` while the queue is full.
  PushResult push(Frame frame, std::chrono::milliseconds room_wait);

  // The writer's side: the next frame, if any (never waits).
  std::optional<Frame> try_pop();

  // No more pushes; frames already queued stay for the writer to drain.
  void close();
  // No more pushes and no more writing: queued frames are dropped.
  void stop();

  bool closed() const;
  bool stopped() const;
  size_t size() const;

 private:
  void wake();

  const size_t capacity_;
  std::function<void()> wakeup_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Frame> frames_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace vt
