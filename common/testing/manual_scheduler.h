// A Scheduler on virtual time: work runs only inside advance() (or
// run_due()), on the calling thread, in order of due time (ties in the
// order they were scheduled), with the FakeClock moved to each task's due
// time before it runs. Work scheduled by running work is picked up in the
// same advance() when it falls due inside the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/testing/fake_clock.h"

namespace vt::testing {

class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  TimerId run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    std::lock_guard<std::mutex> g(mu_);
    SteadyTime due = clock_->steady_now() + delay;
    const TimerId id = ++next_seq_;
    tasks_.emplace(Key{due, id}, std::move(fn));
    due_of_.emplace(id, due);
    return id;
  }

  void cancel(TimerId id) override {
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard<std::mutex> g(mu_);
    auto due = due_of_.find(id);
    if (due == due_of_.end()) return;
    auto task = tasks_.find(Key{due->second, id});
    due_of_.erase(due);
    if (task == tasks_.end()) return;
    dropped = std::move(task->second);
    tasks_.erase(task);
  }

  // Moves virtual time forward by `d`, running everything that falls due.
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    SteadyTime end = clock_->steady_now() + std::chrono::duration_cast<SteadyTime::duration>(d);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (tasks_.empty() || tasks_.begin()->first.due > end) break;
        auto it = tasks_.begin();
        SteadyTime due = it->first.due;
        fn = std::move(it->second);
        due_of_.erase(it->first.seq);
        tasks_.erase(it);
        SteadyTime now = clock_->steady_now();
        if (due > now) clock_->advance(due - now);
      }
      fn();
    }
    SteadyTime now = clock_->steady_now();
    if (end > now) clock_->advance(end - now);
  }

  // Runs what is due now without moving time.
  void run_due() { advance(std::chrono::milliseconds(0)); }

  size_t pending() const override {
    std::lock_guard<std::mutex> g(mu_);
    return tasks_.size();
  }

  // Time from now until the earliest pending task, if any.
  std::optional<std::chrono::milliseconds> next_due_in() const {
    std::lock_guard<std::mutex> g(mu_);
    if (tasks_.empty()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(tasks_.begin()->first.due -
                                                                 clock_->steady_now());
  }

  // Drops every pending task without running it.
  void clear() {
    std::map<Key, std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> g(mu_);
      dropped.swap(tasks_);
      due_of_.clear();
    }
  }

 private:
  struct Key {
    SteadyTime due;
    uint64_t seq;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };

  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;
  uint64_t next_seq_ = 0;
  std::map<Key, std::function<void()>> tasks_;
  std::unordered_map<TimerId, SteadyTime> due_of_;
};

}  // namespace vt::testing
