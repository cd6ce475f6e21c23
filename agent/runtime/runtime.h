// The agent's asynchronous runtime: one I/O context run by worker threads
// (as many as asked for; by default as many as the machine has hardware
// threads, at least 2), production Schedulers on timer threads of their own,
// and a pool for blocking work. The main loop itself runs on the process's
// main thread, outside the workers.
//
// Code that needs Asio directly gets the context through
// agent/runtime/asio_runtime.h; everything else uses this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "common/clock.h"

namespace vt {

class Runtime {
 public:
  // `workers` = 0 means the hardware thread count, at least 2.
  explicit Runtime(unsigned workers = 0);
  // stop(0): blocking work and timer work still running are not waited for.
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

  // Asks long waits to end (stop_token()), drops pending timers and queued
  // blocking work, stops the workers (pending tasks are dropped at their
  // next suspension point) and joins them, then waits up to `grace` for the
  // blocking work and timer work still running to return. True when all of
  // it returned: nothing the runtime ran holds anything any more. Later
  // calls do the same; nothing runs again.
  bool stop(std::chrono::milliseconds grace);

  // Requested by stop(): work that waits for long (a daily check, a service
  // advertisement kept up) waits on it with sleep_unless_stopped().
  std::stop_token stop_token() const;

  // Blocking-work threads waiting for work right now (tests wait on it).
  size_t idle_blocking_threads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend Impl& runtime_impl(Runtime&);
};

// Waits `duration`, or less when `stop` is requested; true when the whole
// duration went by without a stop. A duration of max() waits for the stop
// alone.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace vt
