// Collects the log lines written while it lives, for tests that check what
// was logged. Lines may come from any thread; once it is gone they go to
// standard output again.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace vt::testing {

class LogCapture {
 public:
  // Default: the default filter, without colour codes.
  explicit LogCapture(const log::EnvSettings& settings = {std::nullopt, std::nullopt, "1"}) {
    (void)log::init(settings);
    log::set_output_for_test([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { log::set_output_for_test({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(lines_, {});
  }
  void clear() { (void)take(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vt::testing
