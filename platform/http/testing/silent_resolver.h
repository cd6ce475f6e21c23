// A DNS server that takes every query and answers none until told to, for
// tests of look-up deadlines. It listens on UDP port 53 of an address of
// its own in 127.0.0.0/8; with_silent_resolver() makes it the resolver of
// one thread by giving that thread a private mount namespace whose
// /etc/resolv.conf names it. Needs root; where that cannot be had the
// reason comes back instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vt::http::testing {

class SilentResolver {
 public:
  SilentResolver() = default;
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Binds the socket; the reason when it cannot.
  std::string open();
  const std::string& address() const { return address_; }
  // Queries received so far (answered or not).
  int queries();
  // Answers every query waiting now with "no such name", and every later
  // one that pump() takes.
  void answer_from_now_on();
  // Takes the queries that arrived, answering them once told to; returns
  // after `wait_ms` without one.
  void pump(int wait_ms);

 private:
  struct Pending {
    std::string from;  // the sender's socket address, as bytes
    std::string query;
  };

  int fd_ = -1;
  std::string address_;
  std::vector<Pending> pending_;
  int queries_ = 0;
  bool answering_ = false;
};

// Runs `body` on a new thread whose mount namespace is its own, with
// /etc/resolv.conf naming `resolver` (look-ups wait `timeout_s` per try, one
// try). Threads that `body` starts share that namespace. Returns the reason
// when the namespace cannot be made (then `body` does not run), else "".
std::string with_silent_resolver(const SilentResolver& resolver, int timeout_s,
                                 const std::function<void()>& body);

}  // namespace vt::http::testing
