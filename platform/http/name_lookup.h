// Host name look-ups that a request's deadline can walk away from.
// getaddrinfo() cannot be cancelled, and with a resolver that never answers
// it waits as long as the resolver's configuration says (tens of seconds).
// So each look-up runs on a thread of its own and reports back to the
// request's I/O loop; at the deadline the request abandons it and returns.
// The thread shares only this object with the request: once abandoned it
// finishes alone, drops its result and frees everything it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.h"

namespace vt::http {

class NameLookup {
 public:
  using Endpoints = std::vector<asio::ip::tcp::endpoint>;

  // Look-up threads allowed to run at once, abandoned ones included; past
  // this, a new look-up is refused rather than piling up threads behind a
  // resolver that never answers.
  static constexpr int kMaxRunning = 16;

  // Starts looking up `host` (a name) for `port`. When the look-up ends
  // and abandon() was not called first, `done` is posted to `executor`.
  // An error when no thread can be started or too many still run.
  static Result<std::shared_ptr<NameLookup>> start(std::string host, uint16_t port,
                                                   asio::any_io_executor executor,
                                                   std::function<void()> done);

  // From here on `done` is never posted, and it is released now (it may
  // refer to things that are about to go away). Safe to call again.
  void abandon();

  // Once `done` ran: the addresses in the resolver's order, or why there
  // are none.
  Result<Endpoints> result();

  // Look-up threads running now, abandoned ones included.
  static int running();

  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

 private:
  NameLookup(std::string host, uint16_t port, asio::any_io_executor executor,
             std::function<void()> done);
  void run();

  const std::string host_;
  const uint16_t port_;
  std::mutex mutex_;
  bool abandoned_ = false;
  bool finished_ = false;
  asio::any_io_executor executor_;
  std::function<void()> done_;
  Endpoints endpoints_;
  std::string error_;
};

}  // namespace vt::http
