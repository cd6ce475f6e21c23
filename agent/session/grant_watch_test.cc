// Whitelist grant expiry watches on virtual time: exactly one re-apply per
// grant, whatever the order of grant, pause, resume and expiry, including an
// expiry that falls while a resume is applying the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "agent/hosts/hosts_blocker.h"
#include "agent/session/session_manager.h"
#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using std::chrono::seconds;
using testing::EngineHarness;

// A hosts blocker that runs a test hook right after an apply or a restore has
// reached the helper, while the engine is still inside the operation that
// asked.
class HookedHosts : public HostsBlocker {
 public:
  using HostsBlocker::HostsBlocker;
  Status apply_blocklist(const std::string& session_id) override {
    run_once(before_apply);
    Status applied = HostsBlocker::apply_blocklist(session_id);
    run_once(after_apply);
    return applied;
  }
  Status restore(const std::string& session_id) override {
    Status restored = HostsBlocker::restore(session_id);
    run_once(after_restore);
    return restored;
  }
  std::function<void()> before_apply;
  std::function<void()> after_apply;
  std::function<void()> after_restore;

 private:
  static void run_once(std::function<void()>& hook) {
    if (!hook) return;
    auto taken = std::move(hook);
    hook = nullptr;
    taken();
  }
};

// One engine on virtual time whose hosts blocker can run a hook.
struct Rig {
  Rig() : hooked(std::make_shared<HookedHosts>(h.db)) {
    h.hosts = hooked;
    h.start_engine();
  }

  // Applies so far that blocked reddit.com and that lifted it.
  std::pair<int, int> applies() const {
    std::pair<int, int> out;
    for (const testing::HelperRequest& r : h.helper->requests()) {
      if (r.cmd != "applyBlocklist") continue;
      const bool has =
          std::find(r.domains.begin(), r.domains.end(), "reddit.com") != r.domains.end();
      (has ? out.first : out.second)++;
    }
    return out;
  }
  void grant_outside_session(int64_t ms) {
    ASSERT_TRUE(h.db->lock()->add_whitelist("reddit.com", ms, std::nullopt, std::nullopt).ok());
  }
  void grant_by_request(int64_t ms) {
    ASSERT_TRUE(h.request(cli_request::Whitelist{"reddit.com", ms, std::nullopt}).success);
  }
  void pause(uint32_t secs) {
    h.phone(v1::PauseBlocking{secs});
    ASSERT_EQ(h.state(), "paused");
  }
  // The grant runs out after the resume's apply read the whitelist and
  // before the session blocks again.
  void expire_inside_next_apply(std::chrono::seconds by) {
    hooked->after_apply = [this, by] { h.scheduler->advance(by); };
  }

  EngineHarness h;
  std::shared_ptr<HookedHosts> hooked;
};

// Each case ends with the session blocking again after the grant ran out;
// the list with reddit.com back must then have gone out exactly once after
// the last apply that lifted it, and nothing more follows.
TEST(GrantWatch, OneReapplyPerGrantWhateverTheOrder) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> run;
  };
  const std::vector<Case> cases = {
      {"grant before the session, pause, resume, expiry",
       [](Rig& t) {
         t.grant_outside_session(300'000);
         t.h.enter_blocking();
         t.pause(60);
         t.h.run_for(seconds(60));  // resume
         ASSERT_EQ(t.h.state(), "blocking_active");
         t.h.run_for(seconds(240));  // expiry
       }},
      {"grant during the session, pause, resume, expiry",
       [](Rig& t) {
         t.h.enter_blocking();
         t.grant_by_request(300'000);
         t.pause(60);
         t.h.run_for(seconds(60));
         ASSERT_EQ(t.h.state(), "blocking_active");
         t.h.run_for(seconds(240));
       }},
      {"grant during the session, two pauses, expiry",
       [](Rig& t) {
         t.h.enter_blocking();
         t.grant_by_request(300'000);
         for (int i = 0; i < 2; ++i) {
           t.pause(30);
           t.h.run_for(seconds(30));
           ASSERT_EQ(t.h.state(), "blocking_active");
         }
         t.h.run_for(seconds(240));
       }},
      {"grant during a pause, resume, expiry",
       [](Rig& t) {
         t.h.enter_blocking();
         t.pause(60);
         t.grant_outside_session(300'000);
         t.h.run_for(seconds(60));
         ASSERT_EQ(t.h.state(), "blocking_active");
         t.h.run_for(seconds(240));
       }},
      {"grant during the session, expiry during the pause, resume",
       [](Rig& t) {
         t.h.enter_blocking();
         t.grant_by_request(30'000);
         t.pause(60);
         t.h.run_for(seconds(60));
         ASSERT_EQ(t.h.state(), "blocking_active");
       }},
      {"grant before the session, expiry while the resume applies",
       [](Rig& t) {
         t.grant_outside_session(605'000);
         t.h.enter_blocking();
         t.pause(600);
         t.expire_inside_next_apply(seconds(10));
         t.h.run_for(seconds(600));
         ASSERT_EQ(t.h.state(), "blocking_active");
       }},
      {"grant during the session, expiry while the resume applies",
       [](Rig& t) {
         t.h.enter_blocking();
         t.grant_by_request(65'000);
         t.pause(60);
         t.expire_inside_next_apply(seconds(10));
         t.h.run_for(seconds(60));
         ASSERT_EQ(t.h.state(), "blocking_active");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.run(rig);
    if (::testing::Test::HasFatalFailure()) return;
    EngineHarness& h = rig.h;
    const std::vector<testing::HelperRequest> reqs = h.helper->requests();
    ASSERT_FALSE(reqs.empty());
    // The last request blocks reddit.com again, and after the last apply
    // that lifted it there is exactly one that blocks it.
    EXPECT_EQ(reqs.back().cmd, "applyBlocklist");
    EXPECT_NE(std::find(reqs.back().domains.begin(), reqs.back().domains.end(), "reddit.com"),
              reqs.back().domains.end());
    auto lifted_last = std::find_if(reqs.rbegin(), reqs.rend(), [](const auto& r) {
      return r.cmd == "applyBlocklist" &&
             std::find(r.domains.begin(), r.domains.end(), "reddit.com") == r.domains.end();
    });
    const auto after = std::count_if(reqs.rbegin(), lifted_last,
                                     [](const auto& r) { return r.cmd == "applyBlocklist"; });
    EXPECT_EQ(after, 1) << "applies after the grant's last lift";
    // Nothing more while the session runs on.
    h.helper->clear();
    h.run_for(seconds(3600));
    EXPECT_TRUE(h.helper->requests().empty());
  }
}

// The expiry inside the resume: without the watch remembering it, the
// domain would stay reachable until the session ends.
TEST(GrantWatch, ExpiryInsideTheResumeReappliesOnceTheSessionBlocks) {
  Rig rig;
  EngineHarness& h = rig.h;
  rig.grant_outside_session(605'000);
  h.enter_blocking();
  const std::string id = h.session_id();
  rig.pause(600);
  h.helper->clear();
  rig.expire_inside_next_apply(seconds(10));
  h.run_for(seconds(600));
  ASSERT_EQ(h.state(), "blocking_active");
  // The resume's apply still lifted the domain; the second one, once the
  // session blocked again, put it back.
  EXPECT_EQ(rig.applies(), (std::pair<int, int>{1, 1}));
  const auto reqs = h.helper->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].session_id, id);
  EXPECT_TRUE(h.session_row(id)->mac_blocked);
}

// A grant that has run out by the time the apply reads the whitelist (the
// helper took long to answer earlier requests) leaves the domain in the
// block: the answer says so rather than "allowed".
TEST(GrantWatch, AGrantThatRanOutBeforeItsApplyIsNotAnsweredAllowed) {
  Rig rig;
  EngineHarness& h = rig.h;
  h.enter_blocking();
  h.helper->clear();
  rig.hooked->before_apply = [&h] { h.clock->advance(seconds(2)); };
  EXPECT_EQ(h.request(cli_request::Whitelist{"reddit.com", 1'000, std::nullopt}).to_json(),
            R"({"ok":false,"error":"whitelist failed: the grant for reddit.com ran out before )"
            R"(the hosts file could be updated"})");
  EXPECT_EQ(rig.applies(), (std::pair<int, int>{1, 0}));
  EXPECT_TRUE(h.db->lock()->active_whitelist().value().empty());
  // A grant still running when the list is read is allowed as before.
  rig.hooked->before_apply = [&h] { h.clock->advance(seconds(2)); };
  EXPECT_EQ(h.request(cli_request::Whitelist{"reddit.com", 3'000, std::nullopt}).to_json(),
            R"({"ok":true,"message":"reddit.com allowed for 3s"})");
  EXPECT_EQ(rig.applies(), (std::pair<int, int>{1, 1}));
}

// A grant's end re-applies only while its session blocks, and it asks under
// the lock that orders every helper request. The end of a session and a
// pause must therefore say that the session no longer blocks before they
// restore: a grant ending just after the restore would otherwise put the
// whole block back for a session that is over or paused.
TEST(GrantWatch, EndAndPauseStopBlockingBeforeTheyRestore) {
  const std::vector<std::pair<const char*, CliRequest>> ways = {
      {"stop", cli_request::Stop{}},
      {"pause", cli_request::Pause{600}},
  };
  for (const auto& [name, request] : ways) {
    SCOPED_TRACE(name);
    Rig rig;
    EngineHarness& h = rig.h;
    h.enter_blocking();
    rig.grant_by_request(30'000);
    // The grant runs out right after the restore reached the helper.
    rig.hooked->after_restore = [&h] { h.scheduler->advance(seconds(31)); };
    h.helper->clear();
    ASSERT_TRUE(h.request(request).success);
    EXPECT_EQ(h.helper->commands(), std::vector<std::string>{"restore"});
    EXPECT_FALSE(h.hosts->block_in_force());
  }
}

}  // namespace
}  // namespace vt
