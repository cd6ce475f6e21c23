// Bounded multi-producer, single-consumer queue shared between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false when the channel is closed (the
  // value is dropped).
  bool send(T value) {
    std::unique_lock<std::mutex> g(mu_);
    not_full_.wait(g, [&] { return has_room(); });
    return push(g, value);
  }

  // Waits while the queue is full, but not past `deadline`; false when the
  // channel is closed or still full then (the value is dropped).
  template <typename Clock, typename Duration>
  bool send_until(T value, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> g(mu_);
    not_full_.wait_until(g, deadline, [&] { return has_room(); });
    return push(g, value);
  }

  // Never waits; false when the queue is full or closed (value dropped).
  bool try_send(T value) { return try_send_keep(value); }

  // As try_send, but `value` is moved from only when it was queued, so a
  // caller can try again later with the same value.
  bool try_send_keep(T& value) {
    std::unique_lock<std::mutex> g(mu_);
    return push(g, value);
  }

  // Takes the next value if there is one.
  std::optional<T> try_recv() {
    std::unique_lock<std::mutex> g(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    g.unlock();
    not_full_.notify_one();
    return v;
  }

  // Waits until a value is queued, the channel is closed, or wake() is
  // called; the caller then looks at what is ready.
  void wait() {
    std::unique_lock<std::mutex> g(mu_);
    not_empty_.wait(g, [&] { return !q_.empty() || closed_ || woken_; });
    woken_ = false;
  }

  template <typename Rep, typename Period>
  void wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> g(mu_);
    not_empty_.wait_for(g, timeout, [&] { return !q_.empty() || closed_ || woken_; });
    woken_ = false;
  }

  // Wakes a consumer blocked in wait() (for example on a signal).
  void wake() {
    {
      std::lock_guard<std::mutex> g(mu_);
      woken_ = true;
    }
    not_empty_.notify_all();
  }

  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // True once close() was called (queued values may remain).
  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

  bool closed_and_empty() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_ && q_.empty();
  }

  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  // Room for one more value, or closed: a sender waits for either.
  bool has_room() const { return closed_ || q_.size() < capacity_; }

  // Queues `value` (moved from only then) unless the channel is closed or
  // full; `g` holds mu_ and is released before the consumer is woken.
  bool push(std::unique_lock<std::mutex>& g, T& value) {
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(value));
    g.unlock();
    not_empty_.notify_one();
    return true;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace vt
