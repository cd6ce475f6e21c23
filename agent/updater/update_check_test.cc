// The update check against the status report: a table of published
// version documents and what the status block then shows.
#include "agent/updater/update_check.h"

#include <gtest/gtest.h>

#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using testing::EngineHarness;

// Runs cycles against the harness's database, with a fetch that records each request and gives
// back the prepared response. The harness clock drives the environment, so a test decides how old
// the last check is. Results are read from the log, the settings and the engine's status block.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start_engine();
    site.base_url = "https://site.test";
    env.clock = h.clock;
    // The response is read when the fetch runs, so a test changes the answer just by assigning the
    // member.
    env.fetch = [this](const http::Request& r) -> http::Reply {
      requests.push_back(r);
      return response;
    };
  }
  int64_t now_s() { return h.clock->now_unix_ms() / 1000; }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(h.db->lock()->set_setting(key, value).ok());
  }
  std::optional<std::string> setting(const std::string& key) {
    return h.db->lock()->get_setting(key);
  }
  void serve(std::string body, long status = 200) {
    // The false says that the body was not truncated; the body error, the member after it, is left
    // empty.
    response = http::Response{status, std::move(body), false};
  }
  void cycle() {
    // Old records and requests go first, so the checks after a cycle see what that cycle did and
    // nothing from the case before.
    h.clear_records();
    requests.clear();
    update_check_cycle(h.db, site, env);
  }

  EngineHarness h;
  SiteConfig site;
  FeedEnv env;
  http::Reply response = http::Response{};
  std::vector<http::Request> requests;
};

TEST_F(UpdateCheckTest, DocumentsAgainstTheStatusBlock) {
  const struct {
    const char* name;
    std::string doc;
    // In order: the latest version, whether it is newer than ours, the critical flag and the notes
    // URL.
    std::optional<UpdateStatus> update;
    const char* logged;
  } cases[] = {
      {"a newer version with a leading v", R"({"latest_stable":"v0.1.21"})",
       UpdateStatus{"0.1.21", true, false, std::nullopt},
       " INFO vellumtided::updater: update available current=" VT_PROJECT_VERSION " latest=0.1.21"},
      {"several v's and release notes",
       R"({"latest_stable":"vv0.2","release_notes_url":"https://notes.invalid/0.2"})",
       UpdateStatus{"0.2", true, false, "https://notes.invalid/0.2"}, "update available"},
      {"critical and behind", R"({"latest_stable":"1.0.0","critical_security_update":true})",
       UpdateStatus{"1.0.0", true, true, "https://notes.invalid/0.2"},
       " WARN vellumtided::updater: CRITICAL update available current=" VT_PROJECT_VERSION
       " latest=1.0.0 "
       "below_min=false"},
      {"below the minimum supported",
       R"({"latest_stable":"0.3.0","min_supported":"v0.1.21","critical_security_update":false})",
       UpdateStatus{"0.3.0", true, true, "https://notes.invalid/0.2"},
       "CRITICAL update available current=" VT_PROJECT_VERSION " latest=0.3.0 below_min=true"},
      {"equal to ours", R"({"latest_stable":")" VT_PROJECT_VERSION R"("})",
       UpdateStatus{VT_PROJECT_VERSION, false, false, "https://notes.invalid/0.2"},
       "DEBUG vellumtided::updater: up to date current=" VT_PROJECT_VERSION},
      {"older, yet flagged critical",
       R"({"latest_stable":"0.1.9","critical_security_update":true})",
       UpdateStatus{"0.1.9", false, true, "https://notes.invalid/0.2"},
       "DEBUG vellumtided::updater: up to date current=" VT_PROJECT_VERSION},
      {"a minimum equal to ours is not critical",
       R"({"latest_stable":"0.1.22","min_supported":")" VT_PROJECT_VERSION
       R"(","release_notes_url":"n"})",
       UpdateStatus{"0.1.22", true, false, "n"}, "update available"},
  };
  // The cases share one database and their order matters: the notes URL stored by the second row
  // shows up in the rows after it, whose documents have none, until the last row replaces it with
  // "n". The fixed versions also need a project version above 0.1.9 and below 0.1.21, compared
  // number by number, since as plain text 0.1.9 would sort after 0.1.21.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("last_update_check", "0");
    serve(c.doc);
    h.clock->advance(std::chrono::seconds(7));
    cycle();
    EXPECT_TRUE(h.logged(c.logged)) << ::testing::PrintToString(h.logs());
    EXPECT_EQ(h.engine().status().update, c.update);
    // The "0" set above made the last check stale; a finished cycle must have replaced it with the
    // harness time in whole seconds.
    EXPECT_EQ(setting("last_update_check"), std::to_string(now_s()));
  }
}

TEST_F(UpdateCheckTest, FailuresWriteNothing) {
  set("update_latest_version", "0.1.25");
  set("update_critical", "0");
  set("update_release_notes_url", "https://notes.invalid/old");
  // The true is not among the settings stored above: it follows from 0.1.25 being newer than the
  // project version.
  const UpdateStatus kept{"0.1.25", true, false, "https://notes.invalid/old"};
  const struct {
    const char* name;
    http::Reply response;
    const char* logged;
  } cases[] = {
      {"no client", http::Reply::set_up_failed(Error("could not read trusted certificates")),
       " WARN vellumtided::updater: failed to build update-check HTTP client "
       "error=could not read trusted certificates"},
      {"unreachable", http::Reply::transport_failed(Error("Could not resolve host: site.test")),
       " WARN vellumtided::updater: failed to fetch version.json — keeping cache "
       "error=Could not resolve host: site.test"},
      {"503", http::Response{503, R"({"latest_stable":"9.9.9"})", false},
       " WARN vellumtided::updater: version.json returned non-2xx status=503 Service Unavailable"},
      {"no latest_stable", http::Response{200, R"({"critical_security_update":true})", false},
       " WARN vellumtided::updater: failed to parse version.json — keeping cache "
       "error=missing field `latest_stable`"},
      {"over the cap", http::Response{200, R"({"latest_stable":"9.9.9",)", true},
       "failed to parse version.json — keeping cache error=body exceeds 65536 bytes"},
      {"body cut off", http::Response{200, "", false, "the connection closed before the end"},
       " WARN vellumtided::updater: failed to parse version.json — keeping cache "
       "error=the connection closed before the end"},
      {"503 with a stalled body",
       http::Response{503, "", false, "timed out after 5000 ms reading the response"},
       " WARN vellumtided::updater: version.json returned non-2xx status=503 Service Unavailable"},
  };
  // The 503 and over-the-cap rows carry 9.9.9, which is newer than the stored 0.1.25, so a body
  // used in spite of the failure would change the block. The last row has both a bad status and a
  // broken body, and the status must be the one logged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("last_update_check", "0");
    response = c.response;
    cycle();
    EXPECT_TRUE(h.logged(c.logged)) << ::testing::PrintToString(h.logs());
    EXPECT_EQ(h.engine().status().update, kept);
    // Since the time of the last check is left alone, the next cycle tries again instead of
    // waiting for a day to pass.
    EXPECT_EQ(setting("last_update_check"), "0");
  }
}

TEST_F(UpdateCheckTest, NoStoredVersionNoUpdateBlock) {
  set("update_critical", "1");
  // A critical flag without a stored version gives no block at all.
  EXPECT_EQ(h.engine().status().update, std::nullopt);
  // This document lacks latest_stable, so it is refused and there is still no version to show.
  serve("{}", 200);
  cycle();
  EXPECT_EQ(h.engine().status().update, std::nullopt);
}

TEST_F(UpdateCheckTest, RequestCarriesUserAgentTimeOutAndCap) {
  serve(R"({"latest_stable":")" VT_PROJECT_VERSION R"("})");
  cycle();
  // Must stop the test on failure, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://site.test/version.json");
  EXPECT_EQ(requests[0].user_agent, "vellumtide-agent (https://site.test)");
  EXPECT_EQ(requests[0].timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(requests[0].max_body_bytes, 64u * 1024u);
}

TEST_F(UpdateCheckTest, OnceADayAcrossRestartsUntilTheAgentStops) {
  serve(R"({"latest_stable":"0.1.21"})");
  // Each pair is the age of the last check in seconds and whether a fetch is due. An age of
  // exactly 86,400 is still fresh and 86,401 is the first stale one; -100 is a check dated in the
  // future, which counts as fresh too.
  for (const auto& [age, fetched] : std::vector<std::pair<int64_t, bool>>{
           {0, false}, {86'400, false}, {-100, false}, {86'401, true}}) {
    set("last_update_check", std::to_string(now_s() - age));
    cycle();
    EXPECT_EQ(requests.size(), fetched ? 1u : 0u) << age;
    EXPECT_EQ(h.logged("DEBUG vellumtided::updater: update check cache fresh — skipping fetch"),
              !fetched)
        << age;
  }

  // The loop: a cycle, a day's sleep, a cycle ... (the third sleep, cut
  // short by the agent's stop, ends it).
  set("last_update_check", "0");
  // The loop below calls the cycle directly and not through the fixture's helper, which would have
  // cleared these.
  requests.clear();
  std::vector<std::chrono::seconds> sleeps;
  // The first cycle finds "0" and fetches. The second runs 86,400 s later and is skipped, and the
  // third finds an age of 172,800 s and fetches again. The third sleep returns false, so there is
  // no fourth cycle.
  check_for_updates(h.db, site, env, [&](std::chrono::seconds d) {
    sleeps.push_back(d);
    h.clock->advance(d);
    return sleeps.size() < 3;
  });
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, std::chrono::seconds(86'400)));
  // A day after a check is still fresh (less than 86,401 s): every other
  // cycle fetches.
  EXPECT_EQ(requests.size(), 2u);
}

}  // namespace
}  // namespace vt
