#include "agent/runtime/runtime.h"

#include <algorithm>
#include <asio.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "agent/runtime/asio_runtime.h"
#include "agent/runtime/timer_thread.h"
#include "common/log.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided";
// What the log says of a throw that is not a std::exception.
constexpr const char* kNonStandardThrow = "non-standard exception";

// Blocking work runs on threads of its own; a new thread starts whenever no
// idle one is waiting, up to a cap, beyond which work queues. The pool's
// state is shared with its threads so that threads still busy when the
// runtime goes away stay valid until they finish.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  static constexpr size_t kMaxThreads = 64;

  void submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> g(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
    // A thread already woken for earlier work still counts as idle until it
    // runs: start another whenever more work waits than idle threads can
    // take, or this work could sit behind a task that never ends.
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  void stop() {
    std::deque<std::function<void()>> dropped;  // released after the lock below
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }

  // After stop(): true once every thread has left, so every task and what
  // it held is gone.
  bool wait_ended_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(mu_);
    return ended_.wait_until(g, deadline, [&] { return threads_ == 0; });
  }

  size_t idle_threads() const {
    std::lock_guard<std::mutex> g(mu_);
    return idle_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) break;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log::error(kTarget, "blocking task failed", {{"error", e.what()}});
      } catch (...) {
        log::error(kTarget, "blocking task failed", {{"error", kNonStandardThrow}});
      }
      fn = nullptr;  // what the task held goes before the lock is retaken
      g.lock();
    }
    --threads_;
    ended_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
  // The concurrency hint tells Asio how many threads run the context: with
  // one, work posted from that thread stays on it without waking anybody.
  explicit Impl(unsigned workers) : thread_count(workers), io(static_cast<int>(workers)) {}

  unsigned thread_count;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  std::shared_ptr<TimerThread> timers = std::make_shared<TimerThread>();
  std::shared_ptr<TimerThread> handoff_timers = std::make_shared<TimerThread>();
  std::stop_source stop;

  void run_worker() {
    // A task that throws ends itself, not the worker or the agent.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::error(kTarget, "task failed", {{"error", e.what()}});
      } catch (...) {
        log::error(kTarget, "task failed", {{"error", kNonStandardThrow}});
      }
    }
  }
};

Runtime::Impl& runtime_impl(Runtime& r) {
  return *r.impl_;
}

Runtime::Runtime(unsigned workers)
    : impl_(std::make_shared<Impl>(
          workers != 0 ? workers : std::max(2u, std::thread::hardware_concurrency()))) {
  for (unsigned i = 0; i < impl_->thread_count; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->run_worker(); });
  }
}

Runtime::~Runtime() {
  stop(std::chrono::milliseconds(0));
}

bool Runtime::stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  impl_->stop.request_stop();
  impl_->timers->stop();
  impl_->handoff_timers->stop();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->blocking->stop();
  const bool blocking_ended = impl_->blocking->wait_ended_until(deadline);
  const bool timers_ended = impl_->timers->wait_ended_until(deadline);
  const bool handoff_ended = impl_->handoff_timers->wait_ended_until(deadline);
  return blocking_ended && timers_ended && handoff_ended;
}

std::stop_token Runtime::stop_token() const {
  return impl_->stop.get_token();
}

unsigned Runtime::worker_count() const {
  return static_cast<unsigned>(impl_->workers.size());
}

void Runtime::spawn(std::function<void()> fn) {
  asio::post(impl_->io, std::move(fn));
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  impl_->blocking->submit(std::move(fn));
}

std::shared_ptr<Scheduler> Runtime::scheduler() {
  return impl_->timers;
}

std::shared_ptr<Scheduler> Runtime::handoff_scheduler() {
  return impl_->handoff_timers;
}

size_t Runtime::idle_blocking_threads() const {
  return impl_->blocking->idle_threads();
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> g(mu);
  if (duration == std::chrono::milliseconds::max()) {
    cv.wait(g, stop, [] { return false; });
  } else {
    cv.wait_for(g, stop, duration, [] { return false; });
  }
  return !stop.stop_requested();
}

asio::io_context& io_context(Runtime& runtime) {
  return runtime_impl(runtime).io;
}

}  // namespace vt
