#include "agent/runtime/timer_thread.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/log.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided";

// Keeps now + delay inside the steady clock's range.
constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(24 * 366 * 100);

using Steady = std::chrono::steady_clock;

struct Key {
  Steady::time_point due;
  TimerId id;
  bool operator<(const Key& o) const { return due != o.due ? due < o.due : id < o.id; }
};

// A piece of work that throws ends only itself.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(kTarget, "timer task failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "timer task failed", {{"error", "non-standard exception"}});
  }
}

}  // namespace

// Shared with the thread, so that a thread still inside a piece of work
// when the runtime goes away stays valid until that work returns.
struct TimerThread::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::condition_variable ended_cv;  // for wait_ended_until alone
  std::map<Key, std::function<void()>> tasks;
  std::unordered_map<TimerId, Steady::time_point> due_of;
  TimerId last_id = 0;
  bool stopped = false;
  bool ended = false;

  void run() {
    std::unique_lock<std::mutex> g(mu);
    while (!stopped) {
      if (tasks.empty()) {
        cv.wait(g);
        continue;
      }
      auto first = tasks.begin();
      // A copy: the wait reads the time again on waking, and by then a
      // cancel or a stop may have freed the entry it came from.
      const Steady::time_point due = first->first.due;
      if (due > Steady::now()) {
        cv.wait_until(g, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_of.erase(first->first.id);
      tasks.erase(first);
      g.unlock();
      run_guarded(fn);
      fn = nullptr;  // what the work held goes before the lock is retaken
      g.lock();
    }
    ended = true;
    ended_cv.notify_all();
  }
};

TimerThread::TimerThread() : st_(std::make_shared<State>()) {
  std::thread([st = st_] { st->run(); }).detach();
}

TimerThread::~TimerThread() {
  stop();
}

TimerId TimerThread::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  delay = std::clamp(delay, std::chrono::milliseconds(0), kMaxDelay);
  const Steady::time_point due = Steady::now() + delay;
  std::lock_guard<std::mutex> g(st_->mu);
  if (st_->stopped) return 0;  // `fn` is released on return, outside the lock
  const TimerId id = ++st_->last_id;
  const bool earliest = st_->tasks.empty() || Key{due, id} < st_->tasks.begin()->first;
  st_->tasks.emplace(Key{due, id}, std::move(fn));
  st_->due_of.emplace(id, due);
  if (earliest) st_->cv.notify_one();
  return id;
}

void TimerThread::cancel(TimerId id) {
  std::function<void()> dropped;  // released after the lock below
  std::lock_guard<std::mutex> g(st_->mu);
  auto due = st_->due_of.find(id);
  if (due == st_->due_of.end()) return;
  auto task = st_->tasks.find(Key{due->second, id});
  st_->due_of.erase(due);
  if (task == st_->tasks.end()) return;
  dropped = std::move(task->second);
  st_->tasks.erase(task);
}

size_t TimerThread::pending() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->tasks.size();
}

void TimerThread::stop() {
  std::map<Key, std::function<void()>> dropped;  // released after the lock below
  std::lock_guard<std::mutex> g(st_->mu);
  st_->stopped = true;
  dropped.swap(st_->tasks);
  st_->due_of.clear();
  st_->cv.notify_all();
}

bool TimerThread::wait_ended_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(st_->mu);
  return st_->ended_cv.wait_until(g, deadline, [&] { return st_->ended; });
}

}  // namespace vt
