#include "platform/process/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>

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

}  // namespace
}  // namespace vt::process
