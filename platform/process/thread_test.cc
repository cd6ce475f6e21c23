#include "platform/process/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

namespace vt::process {
namespace {

TEST(SpawnDetachedThread, RunsTheBodyUnderItsName) {
  std::promise<std::string> name;
  auto got = name.get_future();
  ASSERT_TRUE(spawn_detached_thread("clamshell-watch", [&name] {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                name.set_value(buf);
              }).ok());
  EXPECT_EQ(got.get(), "clamshell-watch");
}

TEST(SpawnDetachedThread, LongNamesAreCutToFifteenBytes) {
  std::promise<std::string> name;
  auto got = name.get_future();
  ASSERT_TRUE(spawn_detached_thread("a-very-long-thread-name", [&name] {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                name.set_value(buf);
              }).ok());
  EXPECT_EQ(got.get(), "a-very-long-thr");
}

}  // namespace
}  // namespace vt::process
