#include "agent/mac_power/sleep_ack.h"

namespace vt::mac_power {

bool SleepAck::hold(const std::function<void()>& post, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  acked_ = false;
  post();
  // One deadline for the whole wait, so spurious wake-ups wait only for what
  // is left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return cv_.wait_until(g, deadline, [&] { return acked_; });
}

void SleepAck::ack() {
  {
    std::lock_guard<std::mutex> g(mu_);
    acked_ = true;
  }
  cv_.notify_all();
}

}  // namespace vt::mac_power
