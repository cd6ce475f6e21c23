// The agent's asynchronous runtime: one I/O context run by worker threads
// (as many as asked for; by default as many as the machine has hardware
// threads, at least 2), production Schedulers on timer threads of their own,
// and a pool for blocking work. The main loop itself runs on the process's
// main thread, outside the workers.
//
// Code that needs Asio directly gets the context through
// agent/runtime/asio_runtime.h; everything else uses this header.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "common/clock.h"

namespace vt {

class Runtime {
 public:
  // `workers` = 0 means the hardware thread count, at least 2.
  explicit Runtime(unsigned workers = 0);
  // Drops pending timers, stops the workers (pending tasks are dropped at
  // their next suspension point) and joins them. Blocking work and timer
  // work still running are not waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned worker_count() const;

  // Runs `fn` on a worker thread, detached. Anything thrown out of it ends
  // only that task (logged as an ERROR "task failed").
  void spawn(std::function<void()> fn);

  // Runs `fn` on a blocking-work thread, so that a call that may take long
  // (a helper round trip, a service registration) never holds a worker.
  // Anything thrown out of it ends only that task (logged as an ERROR
  // "blocking task failed").
  void spawn_blocking(std::function<void()> fn);

  // A Scheduler whose run_after fires after a steady-clock delay, on a
  // thread kept for timers alone (agent/runtime/timer_thread.h): due work
  // runs there in order, and work that waits holds neither a worker nor a
  // blocking-work thread. Work still pending when the runtime stops is
  // dropped.
  std::shared_ptr<Scheduler> scheduler();

  // A second timer thread, for work that never waits but only hands work
  // on (a whitelist grant's end hands its re-apply to the blocking pool).
  // Kept apart from scheduler(), whose event timers wait while the event
  // channel is full, so that such work is never held up behind them.
  std::shared_ptr<Scheduler> handoff_scheduler();

  // Blocking-work threads waiting for work right now (tests wait on it).
  size_t idle_blocking_threads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend Impl& runtime_impl(Runtime&);
};

}  // namespace vt
