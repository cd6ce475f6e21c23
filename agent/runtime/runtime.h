// The agent's asynchronous runtime: one I/O context run by worker threads
// (as many as asked for; by default as many as the machine has hardware
// threads, at least 2), a production Scheduler over its steady timers, and a
// pool for blocking work. The main
// loop itself runs on the process's main thread, outside the workers.
//
// Code that needs Asio directly gets the context through
// agent/runtime/asio_runtime.h; everything else uses this header.
#pragma once

#include <functional>
#include <memory>

#include "common/clock.h"

namespace vt {

class Runtime {
 public:
  // `workers` = 0 means the hardware thread count, at least 2.
  explicit Runtime(unsigned workers = 0);
  // Stops the workers (pending timers and tasks are dropped at their next
  // suspension point) and joins them. Blocking work still running is not
  // waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned worker_count() const;

  // Runs `fn` on a worker thread, detached. An exception escaping it ends
  // only that task (logged as an ERROR).
  void spawn(std::function<void()> fn);

  // Runs `fn` on a blocking-work thread, so that a call that may take long
  // (a helper round trip, a service registration) never holds a worker.
  void spawn_blocking(std::function<void()> fn);

  // A Scheduler whose run_after fires after a steady-clock delay, on a
  // blocking-work thread (a callback may wait without holding a worker).
  // Work still pending when the runtime stops is dropped.
  std::shared_ptr<Scheduler> scheduler();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend Impl& runtime_impl(Runtime&);
};

}  // namespace vt
