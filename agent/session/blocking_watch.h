// Which session is blocking right now, readable from other threads. The
// engine publishes every change of its state here before it calls the
// helper, so a whitelist expiry that asks afterwards already sees the
// session gone (see whitelist_expiry_task).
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
  }
  bool is_blocking(const std::string& session_id) const {
    std::lock_guard<std::mutex> g(mu_);
    return session_id_ && *session_id_ == session_id;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> session_id_;
};

}  // namespace vt
