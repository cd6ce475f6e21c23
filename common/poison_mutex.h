// A mutex around a value that remembers when a holder left by an exception
// ("poisoned"), like the shared database handle needs: every later holder
// still gets the value but is told about the poisoning.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vt {

struct PoisonedLock : std::runtime_error {
  PoisonedLock() : std::runtime_error("lock poisoned by an earlier failure") {}
};

template <typename T>
class PoisonMutex {
 public:
  template <typename... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      // Leaving by an exception thrown while the lock was held poisons it.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mu_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    bool poisoned() const { return owner_->poisoned_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  // Takes the lock; throws PoisonedLock (after releasing it) when poisoned.
  Guard lock() {
    Guard g = lock_even_if_poisoned();
    if (g.poisoned()) throw PoisonedLock();
    return g;
  }

  // Takes the lock whatever its state; the caller checks Guard::poisoned().
  Guard lock_even_if_poisoned() {
    mu_.lock();
    return Guard(this);
  }

  // For tests of the poisoned paths.
  void poison_for_test() {
    std::lock_guard<std::mutex> g(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace vt
