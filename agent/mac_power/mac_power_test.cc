#include "agent/mac_power/mac_power.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/mac_power/clamshell.h"
#include "agent/mac_power/power_observer.h"
#include "common/log.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "platform/fs/files.h"
#include "platform/power/lid.h"
#include "platform/power/system_power.h"
#include "platform/power/test_client.h"

namespace vt::mac_power {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using testing::LogCapture;

// What kind of events a channel holds, in order.
std::vector<size_t> drain(EventChannel& ch) {
  std::vector<size_t> kinds;
  while (auto e = ch.try_recv()) kinds.push_back(e->index());
  return kinds;
}
const size_t kWake = AgentEvent(event::Wake{}).index();
const size_t kSleep = AgentEvent(event::Sleep{}).index();
const size_t kTick = AgentEvent(event::Tick{}).index();

// A PowerObserver running on its own thread behind the test socket.
class ObserverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("power.sock");
    observer_ = std::make_unique<PowerObserver>(flag_, tx_);
    std::promise<void> ready;
    auto ready_f = ready.get_future();
    thread_ = std::thread([&] {
      observer_->run([&] { return power::listen_power_socket(path_); },
                     [&](power::SystemPower& sp) {
                       source_ = &sp;
                       ready.set_value();
                     });
    });
    ASSERT_EQ(ready_f.wait_for(10s), std::future_status::ready);
  }
  void TearDown() override {
    source_->stop();
    thread_.join();
  }

  // Sends will-sleep and returns how long until "allowed" came back.
  Steady::duration will_sleep_round_trip() {
    testing::PowerTestClient c(path_);
    EXPECT_TRUE(c.connected());
    auto start = Steady::now();
    EXPECT_TRUE(c.send_line("will-sleep"));
    EXPECT_EQ(c.read_line(), "allowed");
    return Steady::now() - start;
  }

  testing::TempDir dir_;
  std::string path_;
  std::atomic<bool> flag_{false};
  EventSender tx_ = std::make_shared<EventChannel>(4);
  std::unique_ptr<PowerObserver> observer_;
  power::SystemPower* source_ = nullptr;
  std::thread thread_;
};

TEST_F(ObserverFixture, WillSleepIsAllowedWhenTheEngineAcknowledges) {
  // The "engine": takes the Sleep and acknowledges it a second later.
  std::thread engine([&] {
    tx_->wait_for(30s);
    auto e = tx_->try_recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->index(), kSleep);
    EXPECT_TRUE(flag_.load());
    std::this_thread::sleep_for(1s);
    observer_->ack_sleep();
  });
  auto took = will_sleep_round_trip();
  engine.join();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, kSleepHold - 500ms);  // well before the limit
  EXPECT_TRUE(flag_.load());
}

TEST_F(ObserverFixture, UnacknowledgedWillSleepIsAllowedAfterTheHold) {
  auto took = will_sleep_round_trip();
  EXPECT_GE(took, kSleepHold);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(drain(*tx_), std::vector<size_t>{kSleep});
}

TEST_F(ObserverFixture, FullChannelDropsSleepAndStillAllowsAfterTheHold) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx_->try_send(event::Tick{}));
  auto took = will_sleep_round_trip();
  EXPECT_GE(took, kSleepHold);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(drain(*tx_), std::vector<size_t>(4, kTick));  // the engine never sees it
  EXPECT_TRUE(flag_.load());
}

TEST_F(ObserverFixture, CanSleepIsAnsweredAtOnceAndHasPoweredOnPostsWake) {
  flag_ = true;
  testing::PowerTestClient c(path_);
  EXPECT_TRUE(c.connected());
  auto start = Steady::now();
  EXPECT_TRUE(c.send_line("can-sleep"));
  EXPECT_EQ(c.read_line(), "allowed");
  EXPECT_LT(Steady::now() - start, kSleepHold);  // no hold for the question
  EXPECT_TRUE(drain(*tx_).empty());
  EXPECT_TRUE(flag_.load());  // unchanged

  EXPECT_TRUE(c.send_line("has-powered-on"));
  EXPECT_TRUE(c.send_line("will-power-on"));  // unknown: ignored
  c.finish_sending();
  EXPECT_EQ(c.read_all(), "");  // neither is answered
  EXPECT_FALSE(flag_.load());
  EXPECT_EQ(drain(*tx_), std::vector<size_t>{kWake});
}

TEST(PowerObserverRegistration, FailureLogsTheErrorAndReturns) {
  LogCapture capture;
  std::atomic<bool> flag{false};
  PowerObserver o(flag, std::make_shared<EventChannel>(4));
  o.run([]() -> Result<std::unique_ptr<power::SystemPower>> { return Error("no bus"); });
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 "ERROR vellumtided::mac_power: IORegisterForSystemPower returned "
                                 "0 — sleep/wake notifications unavailable"});
}

TEST(SleepAck, AcknowledgementBeforeTheHoldIsClearedByIt) {
  SleepAck ack;
  ack.ack();  // nobody waiting: stays set only until the next hold clears it
  auto start = Steady::now();
  EXPECT_FALSE(ack.hold([] {}, 200ms));
  EXPECT_GE(Steady::now() - start, 200ms);
}

// Lid readings in order; each clamshell wait advances to the next one.
struct LidCase {
  const char* label;
  std::vector<std::optional<bool>> readings;
  std::vector<size_t> events;
  std::optional<bool> final_flag;
};

TEST(ClamshellWatch, ReadingsToEvents) {
  const auto closed = std::optional<bool>(true);
  const auto open = std::optional<bool>(false);
  const auto unknown = std::optional<bool>();
  const LidCase cases[] = {
      {"first reading open is silent", {open}, {}, false},
      {"lid closed at start: flag only", {closed}, {}, true},
      {"unknown first, then closed: still silent", {unknown, unknown, closed}, {}, true},
      {"close then open", {open, closed, open}, {kSleep, kWake}, false},
      {"no change posts nothing", {open, open, open}, {}, false},
      {"unknown in between keeps the previous state",
       {closed, unknown, closed, open},
       {kWake},
       false},
      {"unknown leaves the flag alone", {closed, unknown}, {}, true},
  };
  for (const auto& c : cases) {
    std::atomic<bool> flag{false};
    auto tx = std::make_shared<EventChannel>(16);
    ClamshellWatch w(flag, tx);
    size_t i = 0;
    w.run([&] { return i < c.readings.size(); }, [&] { return c.readings[i++]; });
    EXPECT_EQ(drain(*tx), c.events) << c.label;
    EXPECT_EQ(flag.load(), c.final_flag.value_or(false)) << c.label;
  }
}

TEST(ClamshellWatch, CloseAndOpenWithinOneIntervalPostsNothing) {
  testing::TempDir dir;
  const std::string lid = dir.file("lid");
  ASSERT_TRUE(fs::write_file_atomic(lid, "state:      open\n", 0644).ok());
  std::atomic<bool> flag{false};
  auto tx = std::make_shared<EventChannel>(16);
  ClamshellWatch w(flag, tx);
  int interval = 0;
  w.run(
      [&] {
        // During the second interval the lid closes and opens again.
        if (interval == 1) {
          EXPECT_TRUE(fs::write_file_atomic(lid, "state:      closed\n", 0644).ok());
          EXPECT_TRUE(fs::write_file_atomic(lid, "state:      open\n", 0644).ok());
        }
        return interval++ < 3;
      },
      [&] { return power::read_lid_state_file(lid); });
  EXPECT_TRUE(drain(*tx).empty());
  EXPECT_FALSE(flag.load());
}

TEST(ClamshellWatch, FullChannelDropsTheEvent) {
  std::atomic<bool> flag{false};
  auto tx = std::make_shared<EventChannel>(1);
  ASSERT_TRUE(tx->try_send(event::Tick{}));
  ClamshellWatch w(flag, tx);
  w.on_reading(false);
  w.on_reading(true);  // Sleep cannot be queued; dropped without waiting
  EXPECT_EQ(drain(*tx), std::vector<size_t>{kTick});
  EXPECT_TRUE(flag.load());
}

bool thread_named(const std::string& name) {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return true;
  }
  return false;
}

TEST(Install, StartsBothThreadsOnceAndSeesAClosedLidSilently) {
  testing::TempDir dir;
  const std::string lid = dir.file("lid");
  ASSERT_TRUE(fs::write_file_atomic(lid, "state:      closed\n", 0644).ok());
  ::setenv("VELLUMTIDE_LID_STATE", lid.c_str(), 1);
  ::setenv("VELLUMTIDE_POWER_EVENTS", dir.file("power.sock").c_str(), 1);

  auto tx = std::make_shared<EventChannel>(8);
  ASSERT_FALSE(LID_CLOSED.load());
  ASSERT_TRUE(install(tx).ok());

  // The first reading comes after one interval and only sets the flag.
  auto deadline = Steady::now() + 30s;
  while (!LID_CLOSED.load() && Steady::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(LID_CLOSED.load());
  EXPECT_TRUE(lid_closed().value_or(false));
  EXPECT_TRUE(thread_named("mac-power"));
  EXPECT_TRUE(thread_named("clamshell-watch"));

  {
    LogCapture capture;
    EXPECT_TRUE(install(std::make_shared<EventChannel>(8)).ok());
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{
                  " WARN vellumtided::mac_power: mac_power::install called twice — ignoring"});
  }

  // The installed power thread answers through the test socket, and the
  // process-wide ack_sleep ends its hold early.
  std::thread engine([&] {
    tx->wait_for(30s);
    auto e = tx->try_recv();
    EXPECT_TRUE(e.has_value() && e->index() == kSleep);
    ack_sleep();
  });
  testing::PowerTestClient c(dir.file("power.sock"));
  EXPECT_TRUE(c.connected());
  auto start = Steady::now();
  EXPECT_TRUE(c.send_line("will-sleep"));
  EXPECT_EQ(c.read_line(), "allowed");
  engine.join();
  EXPECT_LT(Steady::now() - start, kSleepHold - 500ms);
  EXPECT_TRUE(drain(*tx).empty());  // no lid event for the state found at start

  // Leave the threads' files in place for the rest of the process.
  ::unsetenv("VELLUMTIDE_LID_STATE");
  ::unsetenv("VELLUMTIDE_POWER_EVENTS");
}

}  // namespace
}  // namespace vt::mac_power
