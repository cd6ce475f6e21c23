/*
 * Raises real signals in the test process and checks their effect. Arrivals run the callback on
 * the listener's thread, which records them under a mutex, while the test thread waits on a
 * condition variable. Both tests change signal handling for the whole process and leave it
 * changed.
 */
#include "platform/signals/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vt::signals {
namespace {

TEST(SignalsTest, EachArrivalReachesTheCallbackOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Signal> seen;
  {
    // The callback captures mu, cv and seen by reference, so they are declared outside this block
    // and outlive the listener and its delivery thread.
    auto listener = SignalListener::create([&](Signal s) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(s);
      cv.notify_all();
    });
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    EXPECT_FALSE(SignalListener::create([](Signal) {}).ok());  // one at a time
    ASSERT_TRUE((*listener)->listen(Signal::kTerm).ok());
    ASSERT_TRUE((*listener)->listen(Signal::kInt).ok());

    raise_for_test(Signal::kTerm);
    raise_for_test(Signal::kInt);
    raise_for_test(Signal::kTerm);
    std::unique_lock<std::mutex> g(mu);
    // Generous safety net only; delivery normally takes microseconds.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<Signal>{Signal::kTerm, Signal::kInt, Signal::kTerm}));
  }
  // With the listener gone, an arrival is dropped rather than ending us.
  raise_for_test(Signal::kTerm);
  // Succeeds because leaving the block destroyed the first listener and freed the single slot.
  auto again = SignalListener::create([](Signal) {});
  EXPECT_TRUE(again.ok());
}

TEST(SignalsTest, SigpipeIgnoredMakesWritesFail) {
  ASSERT_TRUE(ignore_sigpipe().ok());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const char c = 'x';
  EXPECT_EQ(::write(fds[1], &c, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vt::signals
