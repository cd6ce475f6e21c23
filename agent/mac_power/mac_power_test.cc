#include "agent/mac_power/mac_power.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  // The hold of the observer under test; the real one unless a test says.
  virtual std::chrono::milliseconds hold() const { return kSleepHold; }

  void SetUp() override {
    path_ = dir_.file("power.sock");
    observer_ = std::make_unique<PowerObserver>(flag_, tx_, hold());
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

// With a short hold of its own: the observer waits for the hold it was given.
class ShortHoldFixture : public ObserverFixture {
 protected:
  static constexpr std::chrono::milliseconds kShortHold{300};
  // Room for a busy machine, yet short of the built-in hold, so an observer
  // that waits kSleepHold instead of its own hold is caught.
  static constexpr std::chrono::milliseconds kSlack{2000};
  static_assert(kShortHold + kSlack < kSleepHold);
  std::chrono::milliseconds hold() const override { return kShortHold; }
};

TEST_F(ShortHoldFixture, UnacknowledgedWillSleepIsAllowedAfterTheHold) {
  struct Case {
    const char* label;
    int ticks_before;  // events already in the 4-slot channel
    std::vector<size_t> channel_after;
  };
  const Case cases[] = {
      {"the engine is sent Sleep and never answers", 0, {kSleep}},
      // The Sleep cannot be queued, so the engine never sees it; the hold is
      // still waited out.
      {"a full channel drops the Sleep", 4, std::vector<size_t>(4, kTick)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int i = 0; i < c.ticks_before; ++i) ASSERT_TRUE(tx_->try_send(event::Tick{}));
    flag_ = false;
    auto took = will_sleep_round_trip();
    EXPECT_GE(took, kShortHold);
    EXPECT_LT(took, kShortHold + kSlack);
    EXPECT_EQ(drain(*tx_), c.channel_after);
    EXPECT_TRUE(flag_.load());
  }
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

TEST(PowerObserverRegistration, FailureLogsWhyAndReturns) {
  // No system bus, as in a container: the line names the bus error.
  testing::TempDir dir;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
  LogCapture capture;
  std::atomic<bool> flag{false};
  PowerObserver o(flag, std::make_shared<EventChannel>(4));
  o.run(power::register_with_logind);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR vellumtided::mac_power: sleep/wake notifications "
                                     "unavailable: cannot connect to the system bus: No such file "
                                     "or directory"});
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

// install() starts threads that live as long as the process and may run
// only once per process, so its checks run in a child process of their own
// (and can be repeated with --gtest_repeat). Returns what went wrong, empty
// when everything held.
std::string install_checks() {
  std::string failures;
  auto check = [&](bool ok, const char* what) {
    if (!ok) failures += std::string("failed: ") + what + "\n";
  };
  testing::TempDir dir;
  const std::string lid = dir.file("lid");
  check(fs::write_file_atomic(lid, "state:      closed\n", 0644).ok(), "write the lid file");
  ::setenv("VELLUMTIDE_LID_STATE", lid.c_str(), 1);
  ::setenv("VELLUMTIDE_POWER_EVENTS", dir.file("power.sock").c_str(), 1);

  auto tx = std::make_shared<EventChannel>(8);
  check(!LID_CLOSED.load(), "the lid flag starts clear");
  check(install(tx).ok(), "install");

  // The lid is read before install returns, so that the agent's first
  // request finds the flag set; that reading only sets it.
  check(LID_CLOSED.load(), "the closed lid sets the flag before install returns");
  check(lid_closed().value_or(false), "lid_closed() reads closed");
  // Each thread names itself as it begins.
  auto names_deadline = Steady::now() + 30s;
  while (!(thread_named("mac-power") && thread_named("clamshell-watch")) &&
         Steady::now() < names_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  check(thread_named("mac-power"), "a thread named mac-power runs");
  check(thread_named("clamshell-watch"), "a thread named clamshell-watch runs");

  {
    LogCapture capture;
    check(install(std::make_shared<EventChannel>(8)).ok(), "a second install succeeds");
    check(capture.lines() ==
              std::vector<std::string>{
                  " WARN vellumtided::mac_power: mac_power::install called twice — ignoring"},
          "a second install only warns");
  }

  // The installed power thread answers through the test socket, and the
  // process-wide ack_sleep ends its hold early. The power thread may still
  // be setting up its socket: connect until it listens.
  bool got_sleep = false;
  std::thread engine([&] {
    tx->wait_for(30s);
    auto e = tx->try_recv();
    got_sleep = e.has_value() && e->index() == kSleep;
    ack_sleep();
  });
  std::unique_ptr<testing::PowerTestClient> c;
  for (auto until = Steady::now() + 30s; Steady::now() < until; std::this_thread::sleep_for(20ms)) {
    c = std::make_unique<testing::PowerTestClient>(dir.file("power.sock"));
    if (c->connected()) break;
  }
  check(c->connected(), "the power thread listens on the test socket");
  auto start = Steady::now();
  check(c->send_line("will-sleep"), "send will-sleep");
  check(c->read_line() == "allowed", "will-sleep is allowed");
  engine.join();
  check(got_sleep, "the engine is sent Sleep");
  check(Steady::now() - start < kSleepHold - 500ms, "the acknowledgement ends the hold early");
  check(drain(*tx).empty(), "no lid event for the state found at start");

  // The lid watcher compares with the reading taken at start-up: opening
  // the lid is a change, whether or not the thread had read it closed.
  check(fs::write_file_atomic(lid, "state:      open\n", 0644).ok(), "open the lid");
  tx->wait_for(30s);
  check(drain(*tx) == std::vector<size_t>{kWake}, "opening the lid posts Wake");
  check(!LID_CLOSED.load(), "opening the lid clears the flag");
  return failures;
}

TEST(Install, StartsBothThreadsOnceAndSeesAClosedLidSilently) {
  // "threadsafe": the child runs this test afresh in a new process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = install_checks();
        std::fputs(failures.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vt::mac_power
