// The watcher and the engine together, on one thread: the engine handles
// the watcher's reports where a test lets it, also in the middle of a scan,
// as it does on its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "agent/session/testing/engine_harness.h"
#include "agent/watcher/process_watcher.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

class WatcherEngineTest : public ::testing::Test {
 protected:
  ProcessWatcher make_watcher() {
    WatcherEnv env;
    env.list_processes = [this]() -> Result<std::string> {
      if (during_scan_) during_scan_();
      return ps_output_;
    };
    env.low_power_mode = []() -> Result<bool> { return false; };
    env.lid_closed = [] { return false; };
    // No time passes between polls: no wake is ever seen.
    env.sleep = [](std::chrono::seconds) {};
    env.boot_clock = h_.clock;
    return ProcessWatcher(h_.events, h_.db, h_.known, env);
  }

  testing::EngineHarness h_;
  std::string ps_output_;
  std::function<void()> during_scan_;
};

// A session ends while the watcher lists the processes (the engine takes
// the exit of its trigger and forgets the known set), and that scan reports
// a new trigger. Its exit must still be reported: the grace period it
// started is cancelled instead of starting a session for a process gone.
TEST_F(WatcherEngineTest, ATriggerReportedWhileASessionEndsHasItsExitReported) {
  h_.start_engine();
  ASSERT_TRUE(h_.db->lock()->set_grace_all(30).ok());
  auto w = make_watcher();

  ps_output_ = "claude\n";
  w.cycle();
  h_.run_for(30s);
  ASSERT_EQ(h_.state(), "blocking_active");

  ps_output_ = "";
  w.cycle();  // claude's exit waits in the channel
  ps_output_ = "codex\n";
  during_scan_ = [this] { h_.pump(); };
  w.cycle();
  during_scan_ = nullptr;
  EXPECT_TRUE(h_.logged("process gone while blocking — ending session process=claude"));
  h_.pump();
  ASSERT_EQ(h_.state(), "grace_period");

  ps_output_ = "";
  w.cycle();
  h_.pump();
  EXPECT_TRUE(h_.logged("process gone during grace — cancelling process=codex"));
  EXPECT_EQ(h_.state(), "idle");
  h_.run_for(60s);
  EXPECT_EQ(h_.state(), "idle");
}

}  // namespace
}  // namespace vt
