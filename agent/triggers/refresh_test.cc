// The refresh against a real database: a table of published documents and
// the trigger rows and settings they leave.
#include "agent/triggers/refresh.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/session/testing/engine_harness.h"
#include "agent/triggers/test_signer.h"

namespace vt {
namespace {

using testing::EngineHarness;
using testing::TestSigner;

constexpr const char* kBase = "https://site.test";

// The web site: a response (or a failure) per path; bodies beyond the
// request's cap come back truncated, as the HTTP client does.
struct FakeSite {
  // Keyed by path with the leading "/". A path with no entry answers 404.
  std::map<std::string, http::Reply> pages;
  // The requests in the order they were made. The fixture's refresh() empties it first, so it
  // covers a single run.
  std::vector<http::Request> requests;

  // Replaces what the path held before, so the cases of a table can publish over one another.
  void page(const std::string& path, std::string body, long status = 200) {
    pages.insert_or_assign(path, http::Response{status, std::move(body), false});
  }
  http::Reply fetch(const http::Request& r) {
    // Recorded before the lookup, so requests that end in a 404 or a failure are counted too.
    requests.push_back(r);
    auto it = pages.find(r.url.substr(std::string(kBase).size()));
    if (it == pages.end()) return http::Response{404, "not here", false};
    // Failures have no body to cut and go back as they are.
    if (!it->second.ok()) return it->second;
    http::Response out = *it->second;
    // A body of exactly the cap passes whole. With a cap of 1024, a body of 2088 bytes comes back
    // as its first 1024 with the flag set.
    if (out.body.size() > r.max_body_bytes) {
      out.body.resize(r.max_body_bytes);
      out.body_truncated = true;
    }
    return out;
  }
};

// Joins the harness's database and clock, the fake site and a signer whose public key is the site
// key. The refresh then runs in full without a network, and a test controls both the time and the
// published bytes.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start_engine();
    site.base_url = kBase;
    site.key = signer.public_key();
    env.clock = h.clock;
    // The lambda keeps a pointer to the fixture, so env must not be used after the fixture is
    // gone.
    env.fetch = [this](const http::Request& r) { return fake.fetch(r); };
  }
  // Whole seconds, the unit in which the cache time is stored.
  int64_t now_s() { return h.clock->now_unix_ms() / 1000; }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(h.db->lock()->set_setting(key, value).ok());
  }
  std::optional<std::string> setting(const std::string& key) {
    return h.db->lock()->get_setting(key);
  }
  std::vector<TriggerRow> rows() { return h.db->lock()->list_triggers().value(); }
  // Publishes `body` with a valid signature.
  void publish(const std::string& body) {
    fake.page("/triggers.json", body);
    // The added newline makes each published signature depend on the refresh trimming it, since
    // the Base64 decoder refuses white space.
    fake.page("/triggers.json.sig", signer.sign_base64(body) + "\n");
  }
  // Clears the log records and requests so that checks see this run alone. Pages, rows and
  // settings carry over from earlier runs in the same test.
  void refresh() {
    h.clear_records();
    fake.requests.clear();
    refresh_trigger_list(h.db, site, env);
  }

  EngineHarness h;
  TestSigner signer;
  SiteConfig site;
  FeedEnv env;
  FakeSite fake;
};

// The process name is pasted in without JSON escaping, so it must hold no quotes or backslashes.
// The tier is an int so that a case can write 300, which the parser has to refuse.
std::string entry(const std::string& process, uint32_t grace_s, int tier = 1) {
  return R"({"process":")" + process + R"(","source":"remote","tier":)" + std::to_string(tier) +
         R"(,"grace_s":)" + std::to_string(grace_s) + "}";
}

// `extra` is pasted right after the version and must bring its own leading comma: version 11 with
// `,"min_app_version":"0.1"` and no entries gives
// {"version":11,"min_app_version":"0.1","triggers":[]}.
std::string list_doc(uint32_t version, const std::vector<std::string>& entries,
                     const std::string& extra = "") {
  std::string out = R"({"version":)" + std::to_string(version) + extra + R"(,"triggers":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// The cases run in order on one database, and rows added by one are still there for the next. A
// case therefore lists only what it adds, and the expected table is the rows before it plus those.
TEST_F(RefreshTest, DocumentsAgainstRowsAndSettings) {
  const std::vector<TriggerRow> seeded = rows();
  const struct {
    const char* name;
    std::string body;
    std::vector<TriggerRow> added;  // empty with applied false: nothing changes
    bool applied;
    const char* logged;
  } cases[] = {
      {"new entries are added disabled, trimmed and lower-cased",
       list_doc(7, {entry(" Aider ", 20), entry("zed", 0, 255)}),
       {{"aider", false, 20}, {"zed", false, 0}},
       true,
       " INFO vellumtided::triggers: remote trigger list applied version=7 count=2"},
      {"generic names are refused, the rest applied",
       list_doc(8, {entry("Bash", 5), entry(" zsh ", 5), entry("bash5", 5)}),
       {{"bash5", false, 5}},
       true,
       "remote trigger list tried to register system binary — rejected process=Bash"},
      {"existing rows stay exactly as they are",
       list_doc(9, {entry("CLAUDE", 99), entry(" codex ", 99), entry("code", 99)}),
       {},
       true,
       "remote trigger list applied version=9 count=3"},
      {"a min_app_version equal to ours applies",
       list_doc(10, {}, R"(,"min_app_version":")" VT_PROJECT_VERSION R"(")"),
       {},
       true,
       "remote trigger list applied version=10 count=0"},
      {"a min_app_version of two parts applies",
       list_doc(11, {entry("amp", 3)}, R"(,"min_app_version":"0.1")"),
       {{"amp", false, 3}},
       true,
       "remote trigger list applied version=11 count=1"},
      {"a min_app_version above ours is not applied",
       list_doc(12, {entry("amp", 3)}, R"(,"min_app_version":"0.1.21")"),
       {},
       false,
       " WARN vellumtided::triggers: remote trigger list requires newer app version — using "
       "bundled defaults our_version=" VT_PROJECT_VERSION " min_required=0.1.21"},
      {"duplicate keys fail the whole list",
       R"({"version":13,"version":14,"triggers":[)" + entry("amp", 3) + "]}",
       {},
       false,
       "failed to parse remote trigger list — using cache error=duplicate field `version`"},
      {"a wrong type fails the whole list",
       list_doc(15, {entry("amp", 3), entry("zed", 1, 300)}),
       {},
       false,
       "failed to parse remote trigger list — using cache error=invalid value"},
      {"an entry without grace_s fails the whole list",
       list_doc(16, {entry("amp", 3), R"({"process":"zed","source":"s","tier":1})"}),
       {},
       false,
       "error=missing field `grace_s`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the cache stale, as an earlier case may have just stamped it. It is also the value
    // that must still be there when a list is not applied.
    ASSERT_TRUE(h.db->lock()->set_setting("trigger_list_cached_at", "0").ok());
    const std::vector<TriggerRow> before = rows();
    const auto version_before = setting("trigger_list_version");
    publish(c.body);
    // Moves the time on, so a stamp left by an earlier case cannot pass for one written by this
    // refresh.
    h.clock->advance(std::chrono::seconds(10));
    refresh();
    EXPECT_TRUE(h.logged(c.logged)) << ::testing::PrintToString(h.logs());

    std::vector<TriggerRow> expected = before;
    // Relies on list_triggers returning new rows last, in the order of the list.
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(rows(), expected);
    if (c.applied) {
      EXPECT_EQ(setting("trigger_list_cached_at"), std::to_string(now_s()));
      // Holds because each applied case carries a version number of its own. Reusing one in a new
      // case would break this check.
      EXPECT_NE(setting("trigger_list_version"), version_before);
    } else {
      EXPECT_EQ(setting("trigger_list_cached_at"), "0");
      EXPECT_EQ(setting("trigger_list_version"), version_before);
    }
  }
  // The seeded triggers came through every list unchanged.
  const std::vector<TriggerRow> after = rows();
  EXPECT_EQ(std::vector<TriggerRow>(after.begin(), after.begin() + seeded.size()), seeded);
}

// The limit is inclusive: a list cached 86'400 seconds ago is still fresh, and one second more
// fetches. An age of -5, a stamp in the future, counts as fresh as well.
TEST_F(RefreshTest, FetchesAtMostOnceADay) {
  publish(list_doc(1, {entry("amp", 3)}));
  const struct {
    int64_t age_s;
    bool fetched;
  } cases[] = {{0, false}, {86'400, false}, {-5, false}, {86'401, true}, {1'000'000, true}};
  for (const auto& c : cases) {
    set("trigger_list_cached_at", std::to_string(now_s() - c.age_s));
    // The stamp is set anew in each turn because a refresh that applies the list overwrites it
    // with the current time.
    refresh();
    EXPECT_EQ(!fake.requests.empty(), c.fetched) << c.age_s;
    EXPECT_EQ(h.logged("DEBUG vellumtided::triggers: remote trigger list cache is fresh — "
                       "skipping fetch"),
              !c.fetched)
        << c.age_s;
  }
  // Malformed stored times count as 0: stale.
  for (const char* stored : {"", "soon", "1e9", "99999999999999999999"}) {
    set("trigger_list_cached_at", stored);
    // "1e9" is not plain decimal digits, and the last text is beyond the int64_t maximum of about
    // 9.22e18.
    refresh();
    EXPECT_FALSE(fake.requests.empty()) << stored;
  }
}

// A signed list without entries passes each gate, so both requests are made and can be compared.
TEST_F(RefreshTest, RequestsCarryTheFeedLimits) {
  publish(list_doc(1, {}));
  refresh();
  // The list comes first and its signature second; the checks below depend on that order.
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[0].url, "https://site.test/triggers.json");
  EXPECT_EQ(fake.requests[1].url, "https://site.test/triggers.json.sig");
  for (const http::Request& r : fake.requests) {
    EXPECT_EQ(r.method, http::Request::Method::kGet);
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(5000));
    // The refresh sets no user agent of its own.
    EXPECT_EQ(r.user_agent, "");
  }
  EXPECT_EQ(fake.requests[0].max_body_bytes, 1024u * 1024u);
  EXPECT_EQ(fake.requests[1].max_body_bytes, 1024u);
}

// Each case stops at some gate before apply. The request count shows how far it got: 1 means the
// list itself was refused, 2 means the signature was asked for as well. As nothing is applied, the
// cache time stays "0" and the next case fetches again without a reset.
TEST_F(RefreshTest, NothingUnsignedOrUnreadIsApplied) {
  const std::string good = list_doc(5, {entry("amp", 3)});
  // The padding alone is 1,048,576 bytes, the whole cap, so the document around it pushes the body
  // over. It is signed correctly, which leaves its size as the only reason to refuse it.
  const std::string big =
      list_doc(5, {entry("amp", 3)}, R"(,"pad":")" + std::string(1024 * 1024, 'x') + "\"");
  const struct {
    const char* name;
    // Changes only the pages it names; the others remain from the cases before.
    std::function<void()> publish;
    const char* logged;
    size_t requests;
  } cases[] = {
      {"the list is missing", [&] { fake.pages.clear(); },
       "DEBUG vellumtided::triggers: remote trigger list not available — using cache "
       "status=404 Not Found",
       1},
      {"the site cannot be reached",
       [&] {
         // Same path as the next case but a different failure stage, and the stage alone decides
         // which message is logged.
         fake.pages.insert_or_assign("/triggers.json",
                                     http::Reply::transport_failed(Error("Connection refused")));
       },
       " WARN vellumtided::triggers: failed to fetch remote trigger list — using cache "
       "error=Connection refused",
       1},
      {"no client can be built",
       [&] {
         fake.pages.insert_or_assign(
             "/triggers.json", http::Reply::set_up_failed(Error("could not read SSL_CERT_FILE")));
       },
       " WARN vellumtided::triggers: failed to build HTTP client — skipping trigger list refresh "
       "error=could not read SSL_CERT_FILE",
       1},
      {"the list's body is cut off",
       [&] {
         // The status is 200, so the body error is what must stop the refresh.
         fake.pages.insert_or_assign(
             "/triggers.json",
             http::Response{200, "", false, "the connection closed before the end"});
       },
       " WARN vellumtided::triggers: failed to read remote trigger list body — using cache "
       "error=the connection closed before the end",
       1},
      {"a 404 whose body stalls",
       [&] {
         fake.pages.insert_or_assign(
             "/triggers.json",
             http::Response{404, "", false, "timed out after 5000 ms reading the response"});
       },
       "DEBUG vellumtided::triggers: remote trigger list not available — using cache "
       "status=404 Not Found",
       1},
      {"the list is over its cap",
       [&] {
         fake.page("/triggers.json", big);
         fake.page("/triggers.json.sig", signer.sign_base64(big));
       },
       "failed to read remote trigger list body — using cache error=body exceeds 1048576 bytes", 1},
      {"the signature is missing",
       [&] {
         fake.page("/triggers.json", good);
         // Needed because the case before this one left a signature page behind.
         fake.pages.erase("/triggers.json.sig");
       },
       " WARN vellumtided::triggers: remote trigger list has no signature file — REJECTED "
       "(never apply unsigned)",
       2},
      {"the signature file fails",
       [&] {
         fake.page("/triggers.json", good);
         // The text is a valid signature of the list, but with status 500 it must not be used.
         fake.page("/triggers.json.sig", signer.sign_base64(good), 500);
       },
       "remote trigger list has no signature file — REJECTED (never apply unsigned)", 2},
      {"one byte more than was signed",
       [&] {
         // With a trailing space the text is still valid JSON, so only a check over the exact
         // bytes can tell the difference.
         fake.page("/triggers.json", good + " ");
         fake.page("/triggers.json.sig", signer.sign_base64(good));
       },
       " WARN vellumtided::triggers: remote trigger list signature INVALID — rejected", 2},
      {"signed by another key",
       [&] {
         fake.page("/triggers.json", good);
         // The signature is well formed and fits the body, but its key is not the one in site.key.
         fake.page("/triggers.json.sig", TestSigner().sign_base64(good));
       },
       "remote trigger list signature INVALID — rejected", 2},
      {"an oversized signature file",
       [&] {
         fake.page("/triggers.json", good);
         // The 88 signature characters and 2000 spaces exceed the cap of 1024, so the page arrives
         // cut. Trimming the cut text would leave the valid signature, so this case passes only
         // because a truncated file is read as empty.
         fake.page("/triggers.json.sig", signer.sign_base64(good) + std::string(2000, ' '));
       },
       "remote trigger list signature INVALID — rejected", 2},
  };
  // One snapshot serves all cases, since none of them may change a row.
  const std::vector<TriggerRow> before = rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    refresh();
    EXPECT_TRUE(h.logged(c.logged)) << ::testing::PrintToString(h.logs());
    EXPECT_EQ(fake.requests.size(), c.requests);
    EXPECT_EQ(rows(), before);
    // This test sets neither setting, so "0" is what the harness's database starts with.
    EXPECT_EQ(setting("trigger_list_cached_at"), "0");
    EXPECT_EQ(setting("trigger_list_version"), "0");
  }
}

// The body is bad JSON and its signature is wrong too, so the message logged shows which check ran
// first.
TEST_F(RefreshTest, TheBodyIsNeverParsedWhenTheSignatureFails) {
  fake.page("/triggers.json", "{ not json");
  fake.page("/triggers.json.sig", signer.sign_base64("something else"));
  refresh();
  EXPECT_TRUE(h.logged("remote trigger list signature INVALID — rejected"));
  EXPECT_FALSE(h.logged("failed to parse"));
  // Signed, the same bytes do reach the parser.
  publish("{ not json");
  // The failed run wrote no cache time, so this one is not skipped as fresh.
  refresh();
  EXPECT_TRUE(h.logged("failed to parse remote trigger list — using cache"));
}

TEST_F(RefreshTest, TheUsersGraceOverrideCoversNewTriggers) {
  set("user_grace_period_s", "45");
  publish(list_doc(3, {entry("amp", 3)}));
  refresh();
  // Covers the seeded rows as well as the new one: the override is applied to the whole table.
  for (const TriggerRow& row : rows()) EXPECT_EQ(row.grace_period_s, 45u) << row.process_name;
  EXPECT_EQ(h.db->lock()->grace_period_for("amp"), 45u);

  // A stored override that is not a u32 is left alone.
  set("user_grace_period_s", "-1");
  set("trigger_list_cached_at", "0");
  publish(list_doc(4, {entry("zed", 7)}));
  // The first refresh stamped the cache, so without the reset to "0" above this one would fetch
  // nothing.
  refresh();
  // "zed" keeps the 7 of its list entry, while "amp" keeps the 45 written to its row earlier,
  // because an override that cannot be read changes no row.
  EXPECT_EQ(h.db->lock()->grace_period_for("zed"), 7u);
  EXPECT_EQ(h.db->lock()->grace_period_for("amp"), 45u);
}

}  // namespace
}  // namespace vt
