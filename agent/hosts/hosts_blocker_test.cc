/*
 * Drives HostsBlocker, HelperClient, filter_not_in_list, read_block_in_hosts_file and
 * whitelist_expiry_task against a real database in a temporary directory and a scripted helper on
 * a real socket. A request goes from the blocker through its client and the socket to FakeHelper,
 * which records it and returns the reply the test chose; the tests then compare the requests
 * received, the returned Status, the blocker's own record and the captured log lines. The socket
 * path travels through an environment variable, so a FakeHelper must exist before a client opens
 * its connection. Time is a fake clock shared by the database and the scheduler, so grants and
 * their expiry tasks run out together without any waiting.
 */
#include "agent/hosts/hosts_blocker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/manual_scheduler.h"
#include "common/testing/temp_dir.h"
#include "platform/helper_link/connection.h"
#include "platform/helper_link/server.h"

namespace vt {
namespace {

using helper_link::Dictionary;
using helper_link::PeerCredentials;
using helper_link::StringArray;

Dictionary reply_ok() {
  Dictionary d;
  d.set_bool("ok", true);
  return d;
}

// A helper on a temporary socket that records every request and answers
// with whatever the test set (an ok reply by default). VELLUMTIDE_HELPER_SOCKET
// points at it while it lives.
class FakeHelper {
 public:
  // The variable is set even when `serve` is false: clients then have a valid path with nobody
  // listening, which is how a missing helper is simulated until start() is called.
  explicit FakeHelper(const std::string& socket_path, bool serve = true) : path_(socket_path) {
    ::setenv(helper_link::kHelperSocketEnv, path_.c_str(), 1);
    if (serve) start();
  }
  ~FakeHelper() {
    stop();
    ::unsetenv(helper_link::kHelperSocketEnv);
  }
  void start() {
    auto s = helper_link::Server::listen(path_);
    // A fatal assertion only returns from start(); server_ then stays null, so a later stop() has
    // nothing to join and returns at once.
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s.value());
    thread_ = std::thread([this] {
      (void)server_->serve([this](const PeerCredentials&, const Result<Dictionary>& request) {
        return answer(request);
      });
    });
  }
  // The order matters: the thread is still inside server_->serve() until stop() ends it and join()
  // confirms it, so resetting server_ earlier would destroy the server under the running thread.
  // The null check lets the destructor call this for a helper that was never started or is already
  // stopped.
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  // The reply to send; none closes the connection instead (a dying helper).
  void set_reply(std::optional<Dictionary> reply) {
    std::lock_guard<std::mutex> g(mu_);
    reply_ = std::move(reply);
  }
  // Runs before a request of this command is answered.
  void on_command(std::string cmd, std::function<void()> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_[std::move(cmd)] = std::move(hook);
  }
  // Returns a copy made under the lock, because the serving thread may append while the test
  // compares.
  std::vector<Dictionary> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Commands in the order their replies went out.
  std::vector<std::string> answered() const {
    std::lock_guard<std::mutex> g(mu_);
    return answered_;
  }

 private:
  // Runs on the serving thread. It works from a snapshot of hook and reply taken on arrival, so a
  // set_reply() made while the hook is running affects only later requests.
  Dictionary answer(const Result<Dictionary>& request) {
    std::function<void()> hook;
    std::optional<Dictionary> reply;
    // A request that arrived as an error gets the empty command: it is left out of requests_ but
    // still noted in answered_.
    std::string cmd = request.ok() ? request->get_string("cmd").value_or("") : "";
    {
      std::lock_guard<std::mutex> g(mu_);
      if (request.ok()) requests_.push_back(*request);
      if (auto it = hooks_.find(cmd); it != hooks_.end()) hook = it->second;
      reply = reply_;
    }
    // Called without mu_, since a hook may block for as long as the test likes; holding the lock
    // would also block requests(), answered() and set_reply() on the test's thread.
    if (hook) hook();
    std::lock_guard<std::mutex> g(mu_);
    // Recorded after the hook, so requests_ shows the order of arrival and answered_ the order of
    // completion. A request that ends in the throw below is listed too.
    answered_.push_back(cmd);
    if (!reply) throw std::runtime_error("helper went away");
    return *reply;
  }

  std::string path_;
  std::unique_ptr<helper_link::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::optional<Dictionary> reply_ = reply_ok();
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<Dictionary> requests_;
  std::vector<std::string> answered_;
};

// The expected message is written out key by key instead of being taken from HelperClient, so a
// changed key or command in the client shows up as a mismatch.
Dictionary apply_request(const std::string& session_id, StringArray domains) {
  Dictionary d;
  d.set_string("cmd", "applyBlocklist");
  d.set_string("session_id", session_id);
  d.set_string_array("domains", std::move(domains));
  return d;
}

Dictionary restore_request(const std::string& session_id) {
  Dictionary d;
  d.set_string("cmd", "restore");
  d.set_string("session_id", session_id);
  return d;
}

// Gives each test its own database file, fake clock and log capture. Nothing here talks to a
// helper; tests that need one create a FakeHelper on socket_path().
class HostsBlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<testing::FakeClock>();
    // The database gets the fake clock, so whether a grant is still active depends on the time the
    // test sets and not on the real time.
    auto db = Db::open(dir_ + "/state.sqlite", clock_);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::make_shared<PoisonMutex<Db>>(std::move(db.value()));
  }
  std::vector<std::string> logs() const { return log_.lines(); }
  std::string socket_path() const { return dir_ + "/helper.sock"; }
  void set_blocklist(const std::vector<std::string>& domains) {
    ASSERT_TRUE(db_->lock()->set_default_blocklist(domains).ok());
  }
  // `ms` is how long the grant lasts from the fake clock's present time; a negative value stores
  // one that has already run out.
  void grant(const std::string& domain, int64_t ms) {
    ASSERT_TRUE(db_->lock()->add_whitelist(domain, ms, std::nullopt, std::nullopt).ok());
  }
  // Opens a second connection to the same file and so bypasses Db, which lets a test put the
  // tables into a state that the fixture's other helpers cannot produce.
  void run_sql(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/state.sqlite").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  // Declared before dir_, whose initialiser reads it, and before db_, so that the directory is
  // destroyed after the database in it has been closed.
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::shared_ptr<testing::FakeClock> clock_;
  SharedDb db_;
  testing::LogCapture log_;
};

TEST(FilterNotInList, KeepsOrderAndRepeatsWithoutCaseFolding) {
  struct Case {
    std::vector<std::string> block, white, want;
  };
  const Case cases[] = {
      {{"a.com", "b.com", "a.com", "c.com"}, {"b.com"}, {"a.com", "a.com", "c.com"}},
      {{"a.com", "B.com"}, {"b.com"}, {"a.com", "B.com"}},
      {{"x.com", "www.x.com"}, {"www.x.com"}, {"x.com"}},
      {{"x.com", "www.x.com"}, {"x.com"}, {"www.x.com"}},
      {{"a.com"}, {}, {"a.com"}},
      {{}, {"a.com"}, {}},
      {{"a.com", "a.com"}, {"a.com", "a.com"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_not_in_list(c.block, c.white), c.want);
}

TEST_F(HostsBlockerTest, SendsExactlyTheTwoRequestDictionaries) {
  FakeHelper helper(socket_path());
  set_blocklist({"x.com", "y.com", "z.com", "x.com"});
  grant("y.com", 60'000);
  grant("Z.com", 60'000);  // differs in case: z.com stays blocked
  grant("z.com", -1);      // already expired
  HostsBlocker blocker(db_);
  ASSERT_TRUE(blocker.apply_blocklist("s-1").ok());
  ASSERT_TRUE(blocker.restore("s-1").ok());
  // Of x, y, z, x only y.com has an active, exactly matching grant. The repeated x.com is kept,
  // which leaves three entries and explains domain_count=3 in the log below.
  const std::vector<Dictionary> want = {apply_request("s-1", {"x.com", "z.com", "x.com"}),
                                        restore_request("s-1")};
  EXPECT_EQ(helper.requests(), want);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        " INFO vellumtided::hosts: hosts: applied via helper session_id=s-1 "
                        "domain_count=3",
                        " INFO vellumtided::hosts: hosts: restored via helper session_id=s-1"}));
}

// The blocker remembers what the helper confirmed, not what it was asked:
// a failed request leaves the block as it was and is owed until a later
// request, of either kind, is confirmed.
TEST_F(HostsBlockerTest, KeepsTheConfirmedBlockAndTheOwedUpdate) {
  FakeHelper helper(socket_path());
  set_blocklist({"a.com", "b.com"});
  HostsBlocker blocker(db_);
  using Kind = OwedHostsUpdate::Kind;
  // Renders the block as "session: names", so a confirmed but empty list reads "s-3:" and cannot
  // be confused with "none".
  auto in_force = [&]() -> std::string {
    auto block = blocker.block_in_force();
    if (!block) return "none";
    std::string out = block->session_id + ":";
    for (const auto& d : block->domains) out += " " + d;
    return out;
  };
  auto owed = [&]() -> std::string {
    auto update = blocker.owed_update();
    if (!update) return "none";
    return std::string(update->kind == Kind::Apply ? "apply " : "restore ") + update->session_id +
           " (" + update->error + ")";
  };
  const std::string refused = "helper rejected request: busy";
  Dictionary busy;
  busy.set_bool("ok", false);
  busy.set_string("error", "busy");

  EXPECT_EQ(in_force(), "none");
  ASSERT_TRUE(blocker.apply_blocklist("s-1").ok());
  EXPECT_EQ(in_force(), "s-1: a.com b.com");
  EXPECT_EQ(owed(), "none");

  helper.set_reply(busy);
  // With this grant the next apply would ask for b.com alone. Since the helper refuses it, the
  // block must still read "a.com b.com"; recording the requested list instead would show up here.
  grant("a.com", 60'000);
  EXPECT_FALSE(blocker.apply_blocklist("s-1").ok());
  EXPECT_EQ(in_force(), "s-1: a.com b.com");
  EXPECT_EQ(owed(), "apply s-1 (" + refused + ")");
  EXPECT_FALSE(blocker.restore("s-1").ok());  // the newer update replaces it
  EXPECT_EQ(in_force(), "s-1: a.com b.com");
  EXPECT_EQ(owed(), "restore s-1 (" + refused + ")");

  helper.set_reply(reply_ok());
  ASSERT_TRUE(blocker.restore("s-1").ok());
  EXPECT_EQ(in_force(), "none");
  EXPECT_EQ(owed(), "none");

  blocker.owe_restore("s-0", {});  // start-up with a clean file: a restore owed
  EXPECT_EQ(owed(), "restore s-0 ()");
  EXPECT_EQ(in_force(), "none");
  // The restore was owed for s-0 and the apply is for s-2: a confirmed update settles the debt
  // whichever session it belonged to, because the helper rewrites its whole block. Only b.com is
  // listed, as the grant for a.com is still running on the unmoved clock.
  ASSERT_TRUE(blocker.apply_blocklist("s-2").ok());  // an apply settles it too
  EXPECT_EQ(in_force(), "s-2: b.com");
  EXPECT_EQ(owed(), "none");
  EXPECT_TRUE(blocker.hosts_file_blocks());

  // A block an earlier run left in the file is in force until a restore is
  // confirmed.
  ASSERT_TRUE(blocker.restore("s-2").ok());
  // The found names are in force at once, without any helper call, because they are already in the
  // file.
  blocker.owe_restore("s-0", {"x.com", "y.com"});
  EXPECT_EQ(in_force(), "s-0: x.com y.com");
  EXPECT_TRUE(blocker.hosts_file_blocks());
  // A refused restore must not clear the found block: the names are still being blocked and have
  // to be reported as such.
  helper.set_reply(busy);
  EXPECT_FALSE(blocker.restore("s-0").ok());
  EXPECT_EQ(in_force(), "s-0: x.com y.com");
  helper.set_reply(reply_ok());
  ASSERT_TRUE(blocker.restore("s-0").ok());
  EXPECT_EQ(in_force(), "none");

  // An empty list is confirmed for its session, but the file holds no block.
  set_blocklist({});
  ASSERT_TRUE(blocker.apply_blocklist("s-3").ok());
  EXPECT_EQ(in_force(), "s-3:");
  EXPECT_FALSE(blocker.hosts_file_blocks());
}

TEST_F(HostsBlockerTest, ReadsTheBlockOfTheHostsFile) {
  const std::string path = dir_ + "/hosts";
  // Opening with "w" truncates, so each call replaces the whole file and no block is carried over
  // from the previous case.
  auto write = [&](const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  using hosts_block::FoundBlock;
  // No file, a clean file, a block, misplaced markers.
  EXPECT_EQ(read_block_in_hosts_file(path).value(), FoundBlock{});
  write("127.0.0.1 localhost\n");
  EXPECT_EQ(read_block_in_hosts_file(path).value(), FoundBlock{});
  // The block holds two lines for a.com, one for IPv4 and one for IPv6, yet the name is reported
  // once.
  write("127.0.0.1 localhost\n# BEGIN vellumtide\n0.0.0.0 a.com\n:: a.com\n# END vellumtide\n");
  EXPECT_EQ(read_block_in_hosts_file(path).value(), (FoundBlock{{"a.com"}, std::nullopt}));
  // A missing end marker is not a read error: the result has a value, with no domains and the
  // reason filled in, so the caller can still tell that the file blocks something.
  write("# BEGIN vellumtide\n0.0.0.0 a.com\n");
  EXPECT_EQ(read_block_in_hosts_file(path).value(),
            (FoundBlock{{}, "the hosts file has a vellumtide block without its end line"}));
  // Behind a symbolic link (which the helper refuses to write through) the
  // block blocks all the same: it is read.
  write("# BEGIN vellumtide\n0.0.0.0 b.com\n:: b.com\n# END vellumtide\n");
  const std::string real = dir_ + "/hosts.real";
  // Moving the file away frees `path` for the link, so the read can succeed only by following it.
  std::filesystem::rename(path, real);
  std::filesystem::create_symlink(real, path);
  EXPECT_EQ(read_block_in_hosts_file(path).value(), (FoundBlock{{"b.com"}, std::nullopt}));
}

TEST_F(HostsBlockerTest, EmptyOrUnreadableListsStillSendTheRequest) {
  FakeHelper helper(socket_path());
  HostsBlocker blocker(db_);
  set_blocklist({});
  ASSERT_TRUE(blocker.apply_blocklist("s-empty").ok());
  // No default row, and a whitelist table that cannot be read: both count
  // as empty lists.
  run_sql("DELETE FROM blocklists; DROP TABLE whitelist_entries;");
  // Neither list can be read now, yet the request still goes out with an empty array and succeeds;
  // the failed reads do not surface as an error.
  ASSERT_TRUE(blocker.apply_blocklist("s-broken").ok());
  EXPECT_EQ(helper.requests(),
            (std::vector<Dictionary>{apply_request("s-empty", {}), apply_request("s-broken", {})}));
  ASSERT_EQ(logs().size(), 2u);
  EXPECT_EQ(
      logs()[0],
      " INFO vellumtided::hosts: hosts: applied via helper session_id=s-empty domain_count=0");
}

// Sends an apply and a restore for each scripted reply and checks three outcomes together: the
// Status for the engine, the HelperContact for doctor and the number of log lines.
TEST_F(HostsBlockerTest, ReplyTable) {
  FakeHelper helper(socket_path());
  HostsBlocker blocker(db_);
  set_blocklist({"a.com"});
  auto dict = [](std::function<void(Dictionary&)> fill) {
    Dictionary d;
    fill(d);
    return std::optional<Dictionary>(d);
  };
  struct Case {
    std::optional<Dictionary> reply;
    std::string want;       // empty: success
    HelperContact contact;  // what doctor learns of the helper
  };
  using K = HelperContact::Kind;
  // Success needs "ok" to be the boolean true: the string "true" or a missing key counts as a
  // refusal. With ok true an "error" string is ignored. The contact holds the bare helper text,
  // while the Status puts "helper rejected request: " in front of it.
  const Case cases[] = {
      {dict([](Dictionary& d) { d.set_bool("ok", true); }), "", {K::Answered, ""}},
      {dict([](Dictionary& d) {
         d.set_bool("ok", true);
         d.set_string("error", "ignored");
       }),
       "",
       {K::Answered, ""}},
      {dict([](Dictionary& d) {
         d.set_bool("ok", false);
         d.set_string("error", "disk full");
       }),
       "helper rejected request: disk full",
       {K::Refused, "disk full"}},
      {dict([](Dictionary& d) { d.set_bool("ok", false); }),
       "helper rejected request: helper returned ok=false with no error string",
       {K::Refused, "helper returned ok=false with no error string"}},
      {dict([](Dictionary&) {}),
       "helper rejected request: helper returned ok=false with no error string",
       {K::Refused, "helper returned ok=false with no error string"}},
      {dict([](Dictionary& d) { d.set_string("error", "not allowed"); }),
       "helper rejected request: not allowed",
       {K::Refused, "not allowed"}},
      {dict([](Dictionary& d) { d.set_string("ok", "true"); }),
       "helper rejected request: helper returned ok=false with no error string",
       {K::Refused, "helper returned ok=false with no error string"}},
      {dict([](Dictionary& d) {
         d.set_bool("ok", false);
         // An "error" of the wrong type, here an array, is treated as if there were none, so the
         // fallback text appears.
         d.set_string_array("error", {"a"});
       }),
       "helper rejected request: helper returned ok=false with no error string",
       {K::Refused, "helper returned ok=false with no error string"}},
      {std::nullopt,
       "XPC reply was not a dictionary (helper invalid?)",
       {K::NoAnswer, "connection interrupted: the helper closed the connection"}},
  };
  EXPECT_FALSE(blocker.helper_contact());  // nothing asked yet
  for (const Case& c : cases) {
    helper.set_reply(c.reply);
    // Cleared for each row, so the count at the end of the loop covers just this row's two
    // requests: one INFO line each on success, none on failure.
    log_.clear();
    // Both commands share the reply check, so they must give the same text. In the last row the
    // second request follows one whose connection was closed, and still has to report the same
    // reason.
    for (bool apply : {true, false}) {
      Status s = apply ? blocker.apply_blocklist("s-2") : blocker.restore("s-2");
      const std::optional<HelperContact> contact = blocker.helper_contact();
      ASSERT_TRUE(contact);
      EXPECT_EQ(contact->kind, c.contact.kind) << c.want;
      EXPECT_EQ(contact->error, c.contact.error) << c.want;
      if (c.want.empty()) {
        EXPECT_TRUE(s.ok()) << s.error().message();
      } else {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.want);
        // A helper that went away: the link's reason is kept beneath.
        EXPECT_EQ(s.error().causes(),
                  c.reply ? std::vector<std::string>{}
                          : std::vector<std::string>{
                                "connection interrupted: the helper closed the connection"});
      }
    }
    // Only a success logs.
    EXPECT_EQ(logs().size(), c.want.empty() ? 2u : 0u);
  }
}

TEST_F(HostsBlockerTest, NoHelperAtAll) {
  FakeHelper nobody(socket_path(), /*serve=*/false);
  HostsBlocker blocker(db_);
  // The second round shows that a failure leaves the client usable and that the error stays the
  // same on a repeat.
  for (int i = 0; i < 2; ++i) {
    Status applied = blocker.apply_blocklist("s-3");
    ASSERT_FALSE(applied.ok());
    // The message is the one for a missing reply, not the one for a connection that could not be
    // created: with a valid path and no listener, the failure appears only when a request is sent.
    EXPECT_EQ(applied.error().message(), "XPC reply was not a dictionary (helper invalid?)");
    Status restored = blocker.restore("s-3");
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message(), "XPC reply was not a dictionary (helper invalid?)");
  }
  EXPECT_TRUE(logs().empty());
  const std::optional<HelperContact> silent = blocker.helper_contact();
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->kind, HelperContact::Kind::NoAnswer);
  // The link's wording for an unreachable socket is not fixed here, only that some reason is
  // given.
  EXPECT_FALSE(silent->error.empty());
  // A helper that comes up later is reached by the next request.
  nobody.start();
  // The same blocker and client are used, so recovery needs no restart of the agent.
  EXPECT_TRUE(blocker.restore("s-3").ok());
  EXPECT_EQ(blocker.helper_contact()->kind, HelperContact::Kind::Answered);
}

// About 100,000 domains make a request larger than one frame: the error
// says so instead of blaming the helper, and nothing is sent.
TEST_F(HostsBlockerTest, ARequestOverTheFrameLimitSaysSo) {
  FakeHelper helper(socket_path());
  std::vector<std::string> many;
  // The names are 16 to 20 bytes long, from domain-0.example to domain-99999.example, and add up
  // to 1,988,890 bytes. That is nearly twice the limit of 1,048,576 before any framing is counted.
  for (int i = 0; i < 100'000; ++i) many.push_back("domain-" + std::to_string(i) + ".example");
  set_blocklist(many);
  HostsBlocker blocker(db_);
  Status applied = blocker.apply_blocklist("s-big");
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message().rfind("request refused by the helper link: message of ", 0),
            0u)
      << applied.error().message();
  EXPECT_NE(applied.error().message().find("exceeds the limit of 1048576 bytes"), std::string::npos)
      << applied.error().message();
  EXPECT_TRUE(helper.requests().empty());
  // The helper was asked nothing: nothing is known of it.
  EXPECT_FALSE(blocker.helper_contact());
  // The link is still good for the next request.
  EXPECT_TRUE(blocker.restore("s-big").ok());
}

// Every round trip runs through the blocking runner: the engine's calls
// wait for it, an expiry's timer only hands the work over.
TEST_F(HostsBlockerTest, RoundTripsRunOnTheBlockingPool) {
  FakeHelper helper(socket_path());
  set_blocklist({"a.com"});
  std::mutex mu;
  std::vector<std::thread::id> pool_threads;
  std::vector<std::function<void()>> deferred;
  bool defer = false;
  // A runner with two modes: it either starts a detached thread for each job or, once `defer` is
  // set, stores the job so the test can decide when it runs.
  auto blocker = std::make_shared<HostsBlocker>(db_, [&](std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu);
    if (defer) {
      deferred.push_back(std::move(fn));
      return;
    }
    std::thread([&, fn = std::move(fn)] {
      {
        std::lock_guard<std::mutex> g2(mu);
        // Noted before fn() runs, so the id is in place by the time the blocker's call returns.
        // Noting it afterwards could let the test read the vector too early. The lock is dropped
        // before fn(), so it is not held across the helper call.
        pool_threads.push_back(std::this_thread::get_id());
      }
      fn();
    }).detach();
  });
  ASSERT_TRUE(blocker->apply_blocklist("s-pool").ok());
  ASSERT_TRUE(blocker->restore("s-pool").ok());
  EXPECT_EQ(helper.requests().size(), 2u);
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(pool_threads.size(), 2u);
    // The work ran on another thread although the call waited for its result.
    EXPECT_NE(pool_threads[0], std::this_thread::get_id());
    // Set under the lock the runner also takes. From here on jobs are only collected, which
    // separates what the timer does from what the pool does.
    defer = true;
  }
  testing::ManualScheduler scheduler(clock_);
  whitelist_expiry_task("s-pool", std::chrono::milliseconds(0), blocker, scheduler,
                        [](const std::string&) { return true; });
  scheduler.run_due();
  EXPECT_EQ(helper.requests().size(), 2u);  // the timer sent nothing itself
  std::vector<std::function<void()>> handed;
  {
    std::lock_guard<std::mutex> g(mu);
    // Taken out under the lock and run without it, so the job would not deadlock if it reached the
    // runner again.
    handed.swap(deferred);
  }
  ASSERT_EQ(handed.size(), 1u);
  // Running the stored job by hand sends the third request, which shows that the whole re-apply
  // was in the job handed over.
  handed[0]();
  EXPECT_EQ(helper.requests().size(), 3u);
}

TEST_F(HostsBlockerTest, ConnectionIsCreatedOnceAndAFailedCreationIsRetried) {
  FakeHelper helper(socket_path());
  // Held by the test as well as by the blocker, so the test can call connect() on the very client
  // whose cache the blocker uses.
  auto client = std::make_shared<HelperClient>();
  // A socket path too long for a socket address: creation fails.
  ::setenv(helper_link::kHelperSocketEnv, (dir_ + "/" + std::string(150, 'l')).c_str(), 1);
  HostsBlocker blocker(db_, client);
  Status failed = blocker.restore("s-4");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "xpc_connection_create_mach_service returned null");
  ASSERT_TRUE(blocker.helper_contact());
  EXPECT_EQ(blocker.helper_contact()->kind, HelperContact::Kind::NoAnswer);
  EXPECT_EQ(blocker.helper_contact()->error, "xpc_connection_create_mach_service returned null");

  ::setenv(helper_link::kHelperSocketEnv, socket_path().c_str(), 1);
  ASSERT_TRUE(blocker.restore("s-4").ok());
  // Returns the connection that the successful restore created; it is the reference point for the
  // pointer comparison below.
  auto first = client->connect();
  ASSERT_TRUE(first.ok());
  // Cached for good: a later change of the socket path is not seen.
  ::setenv(helper_link::kHelperSocketEnv, (dir_ + "/elsewhere.sock").c_str(), 1);
  auto second = client->connect();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  // Still reaches the first helper although the variable now names another socket, because the
  // cached connection is used.
  EXPECT_TRUE(blocker.apply_blocklist("s-4").ok());
  // The successful restore and the apply. The first restore failed while the connection was being
  // created and never got here.
  EXPECT_EQ(helper.requests().size(), 2u);
}

TEST_F(HostsBlockerTest, UnknownServiceNameCannotBeCreated) {
  HelperClient client("com.example.elsewhere");
  // The service name alone decides this failure, so no helper is set up. The message is the same
  // as for an unusable socket path.
  auto c = client.connect();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "xpc_connection_create_mach_service returned null");
}

TEST_F(HostsBlockerTest, NulInADomainSendsNothing) {
  FakeHelper helper(socket_path());
  HelperClient client;
  // The explicit length of 6 keeps the NUL inside the string; built from the literal alone it
  // would end at "b". The valid a.com in front shows that one bad entry stops the whole request,
  // not just itself.
  Status s = client.apply_blocklist("s-5", {"a.com", std::string("b\0.com", 6)});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "nul in domain");
  EXPECT_TRUE(helper.requests().empty());
}

TEST_F(HostsBlockerTest, PoisonedDatabaseLockIsFatalToTheCaller) {
  FakeHelper helper(socket_path());
  HostsBlocker blocker(db_);
  db_->poison_for_test();
  // The exception passes through apply_blocklist instead of being turned into the "joining the
  // blocking helper task failed" Status. The lists are read before anything is sent, so the helper
  // sees no request.
  EXPECT_THROW((void)blocker.apply_blocklist("s-6"), PoisonedLock);
  EXPECT_TRUE(helper.requests().empty());
}

// Adds a scheduler that runs tasks only when told to, on the calling thread, so the effects of an
// expiry can be checked as soon as the call returns.
class ExpiryTest : public HostsBlockerTest {
 protected:
  void SetUp() override {
    // Must come first: the scheduler is built on the clock_ created there. Sharing it means that
    // advancing the scheduler also ages the grants in the database.
    HostsBlockerTest::SetUp();
    scheduler_ = std::make_unique<testing::ManualScheduler>(clock_);
  }
  std::unique_ptr<testing::ManualScheduler> scheduler_;
};

TEST_F(ExpiryTest, ReappliesWhenTheGrantRunsOutWhileTheSessionStillBlocks) {
  FakeHelper helper(socket_path());
  set_blocklist({"a.com", "b.com"});
  grant("b.com", 60'000);
  std::vector<std::string> asked;
  std::vector<std::string> confirmed;
  whitelist_expiry_task(
      "s-7", std::chrono::milliseconds(60'000), std::make_shared<HostsBlocker>(db_), *scheduler_,
      [&](const std::string& id) {
        asked.push_back(id);
        return true;
      },
      [&](const std::string& id) { confirmed.push_back(id); });
  // One millisecond short of the grant's 60,000, so nothing may be sent yet; the next step of 1 ms
  // reaches the limit exactly.
  scheduler_->advance(std::chrono::milliseconds(59'999));
  EXPECT_TRUE(helper.requests().empty());
  scheduler_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(asked, std::vector<std::string>{"s-7"});
  EXPECT_EQ(confirmed, std::vector<std::string>{"s-7"});
  // b.com is back in the list: at exactly 60,000 ms the database already treats the grant as
  // expired, so a re-apply at that moment does not leave the name out again.
  EXPECT_EQ(helper.requests(), std::vector<Dictionary>{apply_request("s-7", {"a.com", "b.com"})});
  EXPECT_EQ(logs(), std::vector<std::string>{" INFO vellumtided::hosts: hosts: applied via "
                                             "helper session_id=s-7 domain_count=2"});
}

TEST_F(ExpiryTest, DoesNothingOnceTheSessionEndedOrPaused) {
  FakeHelper helper(socket_path());
  int confirmed = 0;
  whitelist_expiry_task(
      "s-8", std::chrono::milliseconds(1000), std::make_shared<HostsBlocker>(db_), *scheduler_,
      [](const std::string&) { return false; }, [&](const std::string&) { ++confirmed; });
  // Twice the delay, so the task has certainly come due; the silence that follows comes from
  // still_blocking answering false.
  scheduler_->advance(std::chrono::seconds(2));
  EXPECT_TRUE(helper.requests().empty());
  EXPECT_EQ(confirmed, 0);
  EXPECT_TRUE(logs().empty());
}

// A failed re-apply is said once at WARN and left owed for the engine to
// retry; a poisoned database lock inside the task ends only the task.
TEST_F(ExpiryTest, FailuresAreLeftOwedAndOutOfRangeDelaysAreBounded) {
  FakeHelper nobody(socket_path(), /*serve=*/false);
  auto blocker = std::make_shared<HostsBlocker>(db_);
  std::weak_ptr<HostsBlocker> watched = blocker;
  int runs = 0;
  // The comma operator counts the call and then answers true, so `runs` tells how many tasks got
  // as far as asking.
  auto counting = [&](const std::string&) { return ++runs, true; };
  int confirmed = 0;
  auto confirming = [&](const std::string&) { ++confirmed; };
  // A delay of -5 ms is raised to 0, which makes the task due at the first run_due().
  whitelist_expiry_task("s-9", std::chrono::milliseconds(-5), blocker, *scheduler_, counting,
                        confirming);
  // INT64_MAX is cut to ten years. Unbounded, adding it to the current time could overflow and
  // make the task due at a wrong moment.
  whitelist_expiry_task("s-9", std::chrono::milliseconds(INT64_MAX), blocker, *scheduler_, counting,
                        confirming);
  blocker.reset();  // the tasks keep the blocker alive
  scheduler_->run_due();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(confirmed, 0);
  {
    // The strong reference is confined to this block; if it lived on, the expired() check at the
    // end would fail.
    std::shared_ptr<HostsBlocker> alive = watched.lock();
    ASSERT_TRUE(alive);
    const std::optional<OwedHostsUpdate> owed = alive->owed_update();
    ASSERT_TRUE(owed);
    EXPECT_EQ(owed->kind, OwedHostsUpdate::Kind::Apply);
    EXPECT_EQ(owed->session_id, "s-9");
    EXPECT_FALSE(owed->error.empty());
  }
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].rfind(" WARN vellumtided::hosts: hosts: re-apply after a grant ran out "
                            "failed — will retry session_id=s-9 error=",
                            0),
            0u)
      << logs()[0];
  db_->poison_for_test();
  // This is 87,840 hours or 3,660 days, more than ten years even with leap days, so the second
  // task comes due.
  scheduler_->advance(std::chrono::hours(24 * 366 * 10));
  // The second task asked still_blocking before it met the poisoned lock. The exception stays
  // inside the task and adds no log line, and with the last task gone the blocker is released.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(logs().size(), 1u);
  EXPECT_TRUE(watched.expired());
}

TEST_F(ExpiryTest, ARestoreIsNeverOvertakenByAReapplyThatCheckedFirst) {
  FakeHelper helper(socket_path());
  std::promise<void> apply_entered;
  std::promise<void> release_apply;
  std::shared_future<void> released = release_apply.get_future().share();
  // Holds the apply inside the helper until the test lets go, which keeps the request lock taken
  // for as long as needed. The promise can be set only once, so the hook allows for a single
  // apply.
  helper.on_command("applyBlocklist", [&] {
    apply_entered.set_value();
    released.wait();
  });
  auto blocker = std::make_shared<HostsBlocker>(db_);
  // Atomic because the test's thread clears it while the expiry thread may read it.
  std::atomic<bool> blocking{true};
  whitelist_expiry_task("s-10", std::chrono::milliseconds(0), blocker, *scheduler_,
                        [&](const std::string&) { return blocking.load(); });
  // On its own thread because this blocker has no pool: the re-apply runs inline and would block
  // the test before it could release the hook.
  std::thread expiry([&] { scheduler_->run_due(); });
  apply_entered.get_future().wait();  // checked "still blocking", apply under way
  // The session ends: the engine leaves BlockingActive, then restores.
  blocking = false;
  auto restored = std::async(std::launch::async, [&] { return blocker->restore("s-10"); });
  // The restore waits for the re-apply instead of reaching the helper first.
  EXPECT_EQ(restored.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release_apply.set_value();
  expiry.join();
  EXPECT_TRUE(restored.get().ok());
  // The restore comes last, so the hosts file ends up without the block. In the other order the
  // ended session would stay blocked.
  EXPECT_EQ(helper.answered(), (std::vector<std::string>{"applyBlocklist", "restore"}));
}

}  // namespace
}  // namespace vt
