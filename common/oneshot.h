// One-shot channel: a Sender that delivers at most one value to a Receiver.
// Dropping the Sender without sending closes the channel, which the Receiver
// sees; this is also how a cancellable timer learns it was cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {

template <typename T>
class OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::function<void()> on_ready;  // run once, outside the lock
  };

 public:
  enum class Wait { kValue, kClosed, kTimeout };

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Delivers the value; false when the receiver is gone (value dropped).
    bool send(T value) {
      if (!st_) return false;
      std::function<void()> ready;
      bool delivered;
      {
        std::lock_guard<std::mutex> g(st_->mu);
        delivered = !st_->receiver_gone;
        if (delivered) st_->value = std::move(value);
        st_->sender_gone = true;
        ready = std::move(st_->on_ready);
      }
      st_->cv.notify_all();
      st_.reset();
      if (ready) ready();
      return delivered;
    }
    bool valid() const { return st_ != nullptr; }
    // True once the receiving side has been dropped.
    bool receiver_closed() const {
      if (!st_) return true;
      std::lock_guard<std::mutex> g(st_->mu);
      return st_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void close() {
      if (!st_) return;
      std::function<void()> ready;
      {
        std::lock_guard<std::mutex> g(st_->mu);
        st_->sender_gone = true;
        ready = std::move(st_->on_ready);
      }
      st_->cv.notify_all();
      st_.reset();
      if (ready) ready();
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    // Replacing a receiver drops the old one: its sender sees it gone.
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // Waits up to `timeout` for the value or the sender's drop.
    template <typename Rep, typename Period>
    Wait wait_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock<std::mutex> g(st_->mu);
      if (!st_->cv.wait_for(g, timeout, [&] { return st_->value || st_->sender_gone; })) {
        return Wait::kTimeout;
      }
      return st_->value ? Wait::kValue : Wait::kClosed;
    }
    // True once a value arrived or the sender was dropped.
    bool ready() const {
      std::lock_guard<std::mutex> g(st_->mu);
      return st_->value.has_value() || st_->sender_gone;
    }
    // True when the sender was dropped without sending.
    bool closed() const {
      std::lock_guard<std::mutex> g(st_->mu);
      return st_->sender_gone && !st_->value;
    }
    // Takes the value after a kValue wait (or when ready()).
    std::optional<T> take() {
      std::lock_guard<std::mutex> g(st_->mu);
      return std::exchange(st_->value, std::nullopt);
    }
    // Runs `fn` once when the value arrives or the sender is dropped (at
    // once, on this thread, when that already happened).
    void on_ready(std::function<void()> fn) {
      {
        std::lock_guard<std::mutex> g(st_->mu);
        if (!st_->value && !st_->sender_gone) {
          st_->on_ready = std::move(fn);
          return;
        }
      }
      fn();
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      {
        std::lock_guard<std::mutex> g(st_->mu);
        st_->receiver_gone = true;
        st_->on_ready = nullptr;
      }
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> make() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace vt
