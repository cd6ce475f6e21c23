#include "agent/watcher/process_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "agent/db/db.h"
#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// A watcher on virtual time with a scripted process list and lid.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(dir_.file("state.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    db_ = std::make_shared<PoisonMutex<Db>>(std::move(opened).value());
    // Seeded triggers: claude, cursor, devin, codex, antigravity enabled;
    // code disabled.
  }

  ProcessWatcher make_watcher() {
    WatcherEnv env;
    env.list_processes = [this]() -> Result<std::string> {
      calls_.push_back("ps");
      if (during_scan_) during_scan_();
      if (ps_fails_) return Error("failed to start ps: No such file or directory");
      return ps_output_;
    };
    env.low_power_mode = [this]() -> Result<bool> {
      if (low_power_fails_) return Error("no such file");
      return low_power_;
    };
    env.lid_closed = [this] { return lid_closed_; };
    env.sleep = [this](std::chrono::seconds d) {
      calls_.push_back("sleep " + std::to_string(d.count()));
      if (during_sleep_) during_sleep_();
      clock_->advance(d);
      clock_->suspend(late_by_);
    };
    env.boot_clock = clock_;
    env.send_wait = send_wait_;
    return ProcessWatcher(tx_, db_, known_, env);
  }

  // The events queued so far, as "detected claude", "exited codex", "wake".
  // Taking them plays the engine: handled_ follows the reports' numbers.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = tx_->try_recv()) {
      if (auto* d = std::get_if<event::ProcessDetected>(&*e)) handled_ = d->report;
      if (auto* x = std::get_if<event::ProcessExited>(&*e)) handled_ = x->report;
      out.push_back(describe(*e));
    }
    return out;
  }
  static std::string describe(const AgentEvent& e) {
    if (auto* d = std::get_if<event::ProcessDetected>(&e)) return "detected " + d->process;
    if (auto* x = std::get_if<event::ProcessExited>(&e)) return "exited " + x->process;
    if (std::holds_alternative<event::Wake>(e)) return "wake";
    return "other";
  }
  std::set<std::string> known() { return known_->lock()->seen(); }
  void set_known(const std::set<std::string>& names) {
    auto k = known_->lock();
    k->start_scan();
    std::vector<KnownProcesses::Detected> detected;
    for (const std::string& name : names) detected.push_back({name, 0});
    k->finish_scan(detected, {});
  }
  std::vector<std::string> logs() { return log_.lines(); }

  testing::LogCapture log_;
  testing::TempDir dir_;
  SharedDb db_;
  KnownProcessSet known_ = std::make_shared<PoisonMutex<KnownProcesses>>();
  EventSender tx_ = std::make_shared<EventChannel>(kEventChannelCapacity);
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::string ps_output_;
  bool ps_fails_ = false;
  std::function<void()> during_scan_;  // runs while a scan is under way
  // Runs while the watcher sleeps.
  std::function<void()> during_sleep_;
  bool low_power_ = false;
  bool low_power_fails_ = false;
  bool lid_closed_ = false;
  std::chrono::seconds late_by_{0};  // suspended during each sleep
  std::chrono::milliseconds send_wait_ = kPollPeriod;
  std::vector<std::string> calls_;
  uint64_t handled_ = 0;  // the number of the last report taken by events()
};

TEST_F(WatcherTest, FirstScanComesOnePeriodAfterStartThenDetectsAndReportsExit) {
  ps_output_ = "/sbin/init\n/usr/local/bin/claude\nbash\n";
  auto w = make_watcher();
  EXPECT_TRUE(calls_.empty());  // nothing at construction

  w.cycle();
  EXPECT_EQ(calls_, (std::vector<std::string>{"sleep 5", "ps"}));
  EXPECT_EQ(events(), std::vector<std::string>{"detected claude"});
  EXPECT_EQ(known(), std::set<std::string>{"claude"});

  w.cycle();  // still running: nothing new
  EXPECT_TRUE(events().empty());

  ps_output_ = "/sbin/init\nbash\n";
  w.cycle();
  EXPECT_EQ(events(), std::vector<std::string>{"exited claude"});
  EXPECT_TRUE(known().empty());

  EXPECT_EQ(logs(), (std::vector<std::string>{
                        " INFO vellumtided::watcher: trigger process detected process=claude",
                        " INFO vellumtided::watcher: trigger process exited process=claude"}));
}

TEST_F(WatcherTest, ComparesAgainstTheKnownSetInTriggerOrder) {
  set_known({"cursor", "codex", "code"});
  // codex known and running, cursor known and gone, devin new; code is known
  // and running but disabled, so it stays untouched and unreported.
  ps_output_ = "  /opt/bin/codex  \r\ndevin\ncode\n";
  auto w = make_watcher();
  w.cycle();
  EXPECT_EQ(events(), (std::vector<std::string>{"exited cursor", "detected devin"}));
  EXPECT_EQ(known(), (std::set<std::string>{"code", "codex", "devin"}));
}

// A session whose trigger was switched off or removed while it ran still
// ends when that process goes away: its exit is reported after the
// enabled triggers' events.
TEST_F(WatcherTest, KnownNameWhoseTriggerWasDisabledOrRemovedIsStillReportedExited) {
  ps_output_ = "claude\ncodex\n";
  auto w = make_watcher();
  w.cycle();
  EXPECT_EQ(events(), (std::vector<std::string>{"detected claude", "detected codex"}));
  {
    auto db = db_->lock();
    ASSERT_TRUE(db->set_trigger_enabled("claude", false).ok());
    ASSERT_TRUE(db->remove_trigger("codex").ok());
  }
  w.cycle();  // both still running: nothing
  EXPECT_TRUE(events().empty());
  ps_output_ = "cursor\n";
  w.cycle();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"detected cursor", "exited claude", "exited codex"}));
  EXPECT_EQ(known(), std::set<std::string>{"cursor"});
}

TEST_F(WatcherTest, UpperCaseTriggerNamesNeverMatch) {
  {
    auto db = db_->lock();
    ASSERT_TRUE(db->set_trigger_enabled("cursor", false).ok());
    ASSERT_TRUE(db->add_trigger("Cursor", 0).ok());
  }
  ps_output_ = "/Applications/Cursor.app/Contents/MacOS/Cursor\n";
  auto w = make_watcher();
  w.cycle();
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(db_->lock()->set_trigger_enabled("cursor", true).ok());
  w.cycle();
  EXPECT_EQ(events(), std::vector<std::string>{"detected cursor"});
}

// `ps` lists a process's name cut to the kernel's 15 bytes: a longer
// trigger is seen running from that prefix, and seen gone when it goes.
TEST_F(WatcherTest, TriggerLongerThanTheKernelKeepsIsDetectedFromItsCutName) {
  ASSERT_TRUE(db_->lock()->add_trigger("windsurf-language-server", 0).ok());
  ps_output_ = "windsurf-langua\n";
  auto w = make_watcher();
  w.cycle();
  EXPECT_EQ(events(), std::vector<std::string>{"detected windsurf-language-server"});
  ps_output_ = "bash\n";
  w.cycle();
  EXPECT_EQ(events(), std::vector<std::string>{"exited windsurf-language-server"});
}

TEST_F(WatcherTest, LidClosedSkipsScansAndKeepsTheKnownSet) {
  set_known({"claude"});
  ps_output_ = "cursor\n";
  lid_closed_ = true;
  auto w = make_watcher();
  w.cycle();
  w.cycle();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(known(), std::set<std::string>{"claude"});
  EXPECT_EQ(calls_, (std::vector<std::string>{"sleep 5", "sleep 5"}));  // ps never ran

  lid_closed_ = false;
  w.cycle();
  EXPECT_EQ(events(), (std::vector<std::string>{"exited claude", "detected cursor"}));
}

// The agent's stop cuts the sleep short: run() returns without a last scan.
TEST_F(WatcherTest, AStopDuringTheSleepEndsTheRunWithoutAScan) {
  ps_output_ = "claude\n";
  std::stop_source stop;
  int sleeps = 0;
  during_sleep_ = [&] {
    if (++sleeps == 2) stop.request_stop();
  };
  auto w = make_watcher();
  w.run(stop.get_token());
  EXPECT_EQ(calls_, (std::vector<std::string>{"sleep 5", "ps", "sleep 5"}));
  EXPECT_EQ(events(), std::vector<std::string>{"detected claude"});
}

struct LateCase {
  const char* label;
  bool low_power;
  bool low_power_fails;
  int late_by_s;
  std::string expected_sleep;
  bool wake;
  const char* log_line;
};

TEST_F(WatcherTest, LatePollSendsWakeForBothPeriods) {
  const LateCase cases[] = {
      {"on time", false, false, 0, "sleep 5", false, nullptr},
      {"exactly twice the period", false, false, 5, "sleep 5", false, nullptr},
      {"more than twice", false, false, 6, "sleep 5", true,
       " INFO vellumtided::watcher: probable wake from sleep detected elapsed_s=11"},
      {"low power exactly twice", true, false, 30, "sleep 30", false, nullptr},
      {"low power late", true, false, 31, "sleep 30", true,
       " INFO vellumtided::watcher: probable wake from sleep detected elapsed_s=61"},
      {"low power 11 s late is fine", true, false, 11, "sleep 30", false, nullptr},
      {"unreadable low power mode", true, true, 6, "sleep 5", true,
       " INFO vellumtided::watcher: probable wake from sleep detected elapsed_s=11"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    log_.clear();
    low_power_ = c.low_power;
    low_power_fails_ = c.low_power_fails;
    lid_closed_ = true;  // the lateness check runs even with the lid closed
    late_by_ = std::chrono::seconds(c.late_by_s);
    auto w = make_watcher();
    w.cycle();
    EXPECT_EQ(calls_, std::vector<std::string>{c.expected_sleep}) << c.label;
    EXPECT_EQ(events(), c.wake ? std::vector<std::string>{"wake"} : std::vector<std::string>{})
        << c.label;
    EXPECT_EQ(logs(),
              c.log_line ? std::vector<std::string>{c.log_line} : std::vector<std::string>{})
        << c.label;
    // The next sleep on time is measured on its own.
    late_by_ = 0s;
    w.cycle();
    EXPECT_TRUE(events().empty()) << c.label;
  }
}

// Only the sleep counts towards a wake: a scan that waits a whole period
// for room in a full channel, or a slow `ps`, is time the machine was awake
// (here it passes on the boot clock while the scan lists the processes).
// A Wake would make the engine forget the known set, so a trigger whose
// session the user stopped would start a new one.
TEST_F(WatcherTest, WakeIsSeenOnlyWhenTheSleepItselfOverruns) {
  struct Case {
    const char* label;
    bool channel_full;                  // nothing drains it during the first scan
    std::chrono::seconds scan_takes;    // on the boot clock, during the first scan
    std::chrono::seconds suspended_by;  // during the second sleep
    std::vector<std::string> second_cycle;
  };
  const Case cases[] = {
      {"scan waits a period for room", true, kPollPeriod + 1s, 0s, {"detected claude"}},
      {"slow ps", false, 3 * kPollPeriod, 0s, {}},
      {"suspended", false, 0s, 60s, {"wake"}},
      {"scan waits, then suspended", true, kPollPeriod + 1s, 60s, {"wake", "detected claude"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    known_ = std::make_shared<PoisonMutex<KnownProcesses>>();
    send_wait_ = 20ms;  // the real wait for room; its length is scan_takes
    ps_output_ = "claude\n";
    auto w = make_watcher();
    if (c.channel_full) {
      while (tx_->try_send(event::Tick{})) {
      }
    }
    during_scan_ = [this, &c] { clock_->advance(c.scan_takes); };
    w.cycle();
    during_scan_ = nullptr;
    (void)events();

    late_by_ = c.suspended_by;
    w.cycle();
    late_by_ = 0s;
    EXPECT_EQ(events(), c.second_cycle);
    const bool woke = !c.second_cycle.empty() && c.second_cycle.front() == "wake";
    const std::vector<std::string> lines = logs();
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("probable wake from sleep detected") != std::string::npos;
                          }),
              woke);
  }
}

// A full channel holds the watcher at most send_wait per cycle, however
// many reports the cycle has: five new triggers here, which would hold it
// five times as long if each report waited on its own.
TEST_F(WatcherTest, ACycleWaitsForRoomOnceWhateverItsReportCount) {
  send_wait_ = 1s;
  ps_output_ = "claude\ncursor\ndevin\ncodex\nantigravity\n";
  auto w = make_watcher();
  while (tx_->try_send(event::Tick{})) {
  }
  const auto start = std::chrono::steady_clock::now();
  w.cycle();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, send_wait_);
  EXPECT_LT(took, 3 * send_wait_);  // wide of both 1 s and 5 s
  EXPECT_TRUE(known().empty());
  EXPECT_EQ(events(), std::vector<std::string>(kEventChannelCapacity, "other"));
}

// The engine may ask to forget names while a scan is under way: a grace
// period for claude cancelled because claude went away, having passed over
// codex, which the same scan reports new. The forget waits for the next
// scan, so codex is reported again instead of staying known untaken. Only
// its number matters, not when in the scan it comes: here it covers the
// scan's two reports (1 and 2), as the engine had handled both.
TEST_F(WatcherTest, ForgetsAskedDuringAScanTakeEffectBeforeTheNext) {
  const std::vector<std::pair<const char*, std::function<void(KnownProcesses&)>>> forgets = {
      {"the names passed over", [](KnownProcesses& k) { k.forget({"codex"}, 2); }},
      {"every name", [](KnownProcesses& k) { k.forget_all(2); }},
  };
  for (const auto& [label, forget] : forgets) {
    SCOPED_TRACE(label);
    known_ = std::make_shared<PoisonMutex<KnownProcesses>>();
    set_known({"claude"});
    ps_output_ = "codex\n";
    during_scan_ = [this, forget = forget] { forget(*known_->lock()); };
    auto w = make_watcher();
    w.cycle();
    EXPECT_EQ(events(), (std::vector<std::string>{"exited claude", "detected codex"}));
    during_scan_ = nullptr;
    w.cycle();
    EXPECT_EQ(events(), std::vector<std::string>{"detected codex"});
    EXPECT_EQ(known(), std::set<std::string>{"codex"});
  }
}

// A forget covers only the reports the engine had handled when it asked it.
// Here it is asked while a scan lists the processes, and that scan reports
// claude (which had exited and come back): the engine has not seen that
// report, so claude stays known and its exit is reported.
TEST_F(WatcherTest, ANameReportedAfterAForgetWasAskedStaysKnownForItsExit) {
  const std::vector<std::pair<const char*, std::function<void(KnownProcesses&, uint64_t)>>>
      forgets = {
          {"every name", [](KnownProcesses& k, uint64_t handled) { k.forget_all(handled); }},
          {"the name itself",
           [](KnownProcesses& k, uint64_t handled) { k.forget({"claude"}, handled); }},
      };
  for (const auto& [label, forget] : forgets) {
    SCOPED_TRACE(label);
    known_ = std::make_shared<PoisonMutex<KnownProcesses>>();
    auto w = make_watcher();
    ps_output_ = "claude\n";
    w.cycle();
    EXPECT_EQ(events(), std::vector<std::string>{"detected claude"});
    ps_output_ = "";
    w.cycle();
    EXPECT_EQ(events(), std::vector<std::string>{"exited claude"});

    ps_output_ = "claude\n";
    during_scan_ = [this, forget = forget] { forget(*known_->lock(), handled_); };
    w.cycle();
    during_scan_ = nullptr;
    EXPECT_EQ(events(), std::vector<std::string>{"detected claude"});
    EXPECT_EQ(known(), std::set<std::string>{"claude"});

    ps_output_ = "";
    w.cycle();
    EXPECT_EQ(events(), std::vector<std::string>{"exited claude"});
    EXPECT_TRUE(known().empty());
  }
}

// What the engine had handled is forgotten, what came after is not: codex,
// reported before the forget, is reported again; claude, reported by the
// scan under way, is not, and its exit is.
TEST_F(WatcherTest, AForgetOfEveryNameTakesOnlyTheReportsHandledBeforeIt) {
  auto w = make_watcher();
  ps_output_ = "codex\n";
  w.cycle();
  EXPECT_EQ(events(), std::vector<std::string>{"detected codex"});

  ps_output_ = "claude\ncodex\n";
  during_scan_ = [this] { EXPECT_EQ(known_->lock()->forget_all(handled_), 1u); };
  w.cycle();
  during_scan_ = nullptr;
  EXPECT_EQ(events(), std::vector<std::string>{"detected claude"});
  EXPECT_EQ(known(), std::set<std::string>{"claude"});

  ps_output_ = "codex\n";
  w.cycle();
  EXPECT_EQ(events(), (std::vector<std::string>{"exited claude", "detected codex"}));
  EXPECT_EQ(known(), std::set<std::string>{"codex"});
}

TEST_F(WatcherTest, PsFailureReportsKnownTriggersExited) {
  set_known({"claude", "code"});
  ps_fails_ = true;
  auto w = make_watcher();
  w.cycle();
  EXPECT_EQ(events(), (std::vector<std::string>{"exited claude", "exited code"}));
  EXPECT_TRUE(known().empty());
}

TEST_F(WatcherTest, ClosedChannelDropsEventsButTheSetStillFollows) {
  ps_output_ = "claude\n";
  tx_->close();
  auto w = make_watcher();
  w.cycle();
  EXPECT_EQ(known(), std::set<std::string>{"claude"});
}

TEST_F(WatcherTest, FullChannelMakesTheWatcherWaitWithoutLosingEvents) {
  auto small = std::make_shared<EventChannel>(1);
  ASSERT_TRUE(small->try_send(event::Tick{}));
  tx_ = small;
  ps_output_ = "claude\ncodex\n";
  auto w = make_watcher();
  std::thread t([&] { w.cycle(); });
  std::vector<std::string> got;
  while (got.size() < 3) {
    small->wait_for(30s);
    while (auto e = small->try_recv()) got.push_back(describe(*e));
  }
  t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"other", "detected claude", "detected codex"}));
}

// An engine that does not drain the channel (a helper call that hangs)
// holds the watcher for send_wait at most; what found no room is left
// unrecorded and reported at the next scan, detection and exit alike.
TEST_F(WatcherTest, ReportsThatFindNoRoomAreMadeAgainAtTheNextScan) {
  send_wait_ = 20ms;
  ps_output_ = "claude\n";
  auto w = make_watcher();
  while (tx_->try_send(event::Tick{})) {
  }
  w.cycle();  // returns although nothing drains the channel
  EXPECT_TRUE(known().empty());
  EXPECT_EQ(events(), std::vector<std::string>(kEventChannelCapacity, "other"));
  w.cycle();
  EXPECT_EQ(events(), std::vector<std::string>{"detected claude"});
  EXPECT_EQ(known(), std::set<std::string>{"claude"});

  ps_output_ = "";
  while (tx_->try_send(event::Tick{})) {
  }
  w.cycle();
  EXPECT_EQ(known(), std::set<std::string>{"claude"});
  EXPECT_EQ(events(), std::vector<std::string>(kEventChannelCapacity, "other"));
  w.cycle();
  EXPECT_EQ(events(), std::vector<std::string>{"exited claude"});
  EXPECT_TRUE(known().empty());
}

TEST_F(WatcherTest, PoisonedLockEndsOnlyTheWatcher) {
  db_->poison_for_test();
  auto w = make_watcher();
  EXPECT_THROW(w.cycle(), PoisonedLock);
  w.run();  // returns instead of ending the process
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vt
