// Which session is blocking right now, readable from other threads. The
// engine publishes every change of its state here before it calls the
// helper, so a whitelist expiry that asks afterwards already sees the
// session gone (see whitelist_expiry_task).
//
// A resume reads the whitelist before it publishes the session as blocking
// again. A grant that runs out in between would find the session not yet
// blocking and be lost, so the resume opens a window first (begin_resume)
// and learns on publishing (finish_resume) whether an expiry fell into it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vt {

class BlockingSessionWatch {
 public:
  void set(std::optional<std::string> session_id) {
    std::lock_guard<std::mutex> g(mu_);
    session_id_ = std::move(session_id);
    resuming_.reset();
  }

  // True while `session_id` is the session blocking now.
  bool blocks(const std::string& session_id) const {
    std::lock_guard<std::mutex> g(mu_);
    return session_id_ && *session_id_ == session_id;
  }

  // An expiry of `session_id` asks whether to re-apply: yes while that
  // session blocks; inside its resume window the expiry is remembered.
  bool claim_expiry(const std::string& session_id) {
    std::lock_guard<std::mutex> g(mu_);
    if (session_id_ && *session_id_ == session_id) return true;
    if (resuming_ && *resuming_ == session_id) missed_ = true;
    return false;
  }

  // Called just before the resume's apply reads the whitelist: expiries
  // before this are covered by that apply.
  void begin_resume(const std::string& session_id) {
    std::lock_guard<std::mutex> g(mu_);
    resuming_ = session_id;
    missed_ = false;
  }

  // Publishes `session_id` as blocking; true when an expiry fell between
  // begin_resume and now, so the list must be sent again.
  bool finish_resume(const std::string& session_id) {
    std::lock_guard<std::mutex> g(mu_);
    const bool missed = missed_ && resuming_ && *resuming_ == session_id;
    session_id_ = session_id;
    resuming_.reset();
    missed_ = false;
    return missed;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> session_id_;
  std::optional<std::string> resuming_;
  bool missed_ = false;
};

}  // namespace vt
