#include "platform/process/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vt::process {
namespace {

TEST(SpawnDetachedThread, RunsTheBodyUnderItsName) {
  // Shared with the thread, which may still be inside set_value when get returns.
  auto name = std::make_shared<std::promise<std::string>>();
  auto got = name->get_future();
  ASSERT_TRUE(spawn_detached_thread("clamshell-watch", [name] {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                name->set_value(buf);
              }).ok());
  EXPECT_EQ(got.get(), "clamshell-watch");
}

TEST(SpawnDetachedThread, LongNamesAreCutToFifteenBytes) {
  // Shared with the thread, which may still be inside set_value when get returns.
  auto name = std::make_shared<std::promise<std::string>>();
  auto got = name->get_future();
  ASSERT_TRUE(spawn_detached_thread("a-very-long-thread-name", [name] {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                name->set_value(buf);
              }).ok());
  EXPECT_EQ(got.get(), "a-very-long-thr");
}

// The thread runs under its name until its destruction asks it to stop, and
// that destruction returns only once the body has.
TEST(SpawnJoinableThread, RunsUntilAskedToStopAndIsJoined) {
  std::promise<std::string> name;
  auto got = name.get_future();
  std::atomic<bool> returned{false};
  {
    auto thread = spawn_joinable_thread("process-watcher", [&](std::stop_token stop) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name.set_value(buf);
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      returned = true;
    });
    ASSERT_TRUE(thread.ok());
    EXPECT_EQ(got.get(), "process-watcher");
    EXPECT_FALSE(returned);
  }
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace vt::process
