// A stand-in privileged helper for engine tests: a helper-link server on a
// socket in a private temporary directory, with VELLUMTIDE_HELPER_SOCKET
// pointing at it for as long as it lives. It records every request and
// answers ok, or a failure while told to.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/helper_link/server.h"

namespace vt::testing {

struct HelperRequest {
  std::string cmd;  // "applyBlocklist" or "restore"
  std::string session_id;
  std::vector<std::string> domains;  // applyBlocklist only
  bool operator==(const HelperRequest&) const = default;
};

class FakeHelper {
 public:
  FakeHelper();
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  // Requests so far, in arrival order.
  std::vector<HelperRequest> requests() const;
  // Only the "cmd" of each request.
  std::vector<std::string> commands() const;
  void clear();
  // While set, every request is answered {ok false, error text}.
  void fail_with(std::string error_text);
  void succeed();
  // Runs on the helper's thread before each answer, with the request; a
  // test moves virtual time here to play a helper that takes that long.
  void before_answer(std::function<void(const HelperRequest&)> hook);

 private:
  std::string dir_;
  std::unique_ptr<helper_link::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HelperRequest> requests_;
  std::string failure_;
  std::function<void(const HelperRequest&)> before_answer_;
};

}  // namespace vt::testing
