/*
 * Exercises the database layer through its public calls and checks the results against the SQLite
 * file itself. The fixture gives each test its own directory and a clock that moves when told to,
 * and that clock is shared with every Db it opens, so expected timestamps can be written as exact
 * sums. A second, raw SQLite connection to the same path plants rows the API would not write and
 * reads back what was stored. SetUp has to run before open(), since it fills the path and the
 * clock, and the raw helpers follow path_ wherever a test points it.
 */
#include "agent/db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/db/shared_db.h"

namespace vt {
namespace {

namespace stdfs = std::filesystem;

// Both clocks read the one counter, so wall time and steady time move together and stand still
// between calls to set(). A test can therefore compare stored times for equality instead of
// allowing a margin.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t ms) : ms_(ms) {}
  SystemTime system_now() const override {
    return SystemTime(std::chrono::milliseconds(ms_.load()));
  }
  SteadyTime steady_now() const override { return SteadyTime(std::chrono::milliseconds(ms_)); }
  void set(int64_t ms) { ms_ = ms; }

 private:
  std::atomic<int64_t> ms_;
};

// Milliseconds, like every time in these tests; kHour is 60 * 60 * 1000.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;

// A fresh directory per test; the database lies in a subdirectory that
// Db::open has to create.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed and the test name keep tests apart. Whatever an earlier run left under the same
    // name is removed first, because the tests count rows and expect a database that did not exist
    // before.
    dir_ = stdfs::temp_directory_path() /
           ("vt_db_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    path_ = (dir_ / "data" / "state.sqlite").string();
    clock_ = std::make_shared<FakeClock>(kNow);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  Db open() {
    auto db = Db::open(path_, clock_);
    // EXPECT rather than ASSERT, since ASSERT returns void and this function returns a Db. gtest
    // evaluates the streamed part on failure alone, so error() is not called on a good result.
    EXPECT_TRUE(db.ok()) << db.error().chain();
    return std::move(db).value();
  }

  // Raw access for setting up and inspecting rows the Db API cannot make.
  void sql(const std::string& text) {
    sqlite3* raw = nullptr;
    // This is a connection of its own, so its changes are committed in the file before the Db
    // under test reads again. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << (msg ? msg : "") << " in " << text;
    // sqlite3_exec allocates the message, so it must go back through sqlite3_free, which accepts
    // null when there was no error.
    sqlite3_free(msg);
    sqlite3_close(raw);
  }
  // Every row of a query, columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    // If the prepare fails, st stays null: stepping it gives a misuse code instead of a row,
    // finalizing it does nothing, and the caller gets an empty list besides the failed
    // expectation.
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, query.c_str(), -1, &st, nullptr), SQLITE_OK) << query;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        // SQLite converts numbers to text here, which is why the tests compare integers as strings
        // such as "1|0". A null pointer stands for SQL NULL and must not be appended as a C
        // string.
        const auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  }
  std::string one(const std::string& query) {
    auto r = rows(query);
    return r.empty() ? "<none>" : r.front();
  }

  stdfs::path dir_;
  std::string path_;
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(DbTest, NewFileHasSchemaSeedsAndPrivateModes) {
  Db db = open();
  // The LIKE filter drops SQLite's own entries, such as the automatic indexes behind unique keys,
  // so the list holds just what the schema names.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT "
                 "LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"audit_log", "blocklists", "daily_stats", "error_log",
                                      "idx_error_log_event", "idx_error_log_ts", "kv_store",
                                      "paired_devices", "quiet_hours", "schema_version", "sessions",
                                      "settings", "trigger_processes", "whitelist_entries"}));
  EXPECT_EQ(rows("SELECT version, applied_at FROM schema_version"),
            (std::vector<std::string>{"1|" + std::to_string(kNow)}));
  // Without ORDER BY the rows come in the order SQLite scans the table, so the expected list also
  // depends on the order in which the seeds went in. "code" is the one seeded disabled, with a 30
  // s grace period.
  EXPECT_EQ(rows("SELECT process_name, enabled, grace_period_s, trigger_on_idle FROM "
                 "trigger_processes"),
            (std::vector<std::string>{"claude|1|0|1", "cursor|1|0|1", "devin|1|0|1", "codex|1|0|1",
                                      "antigravity|1|0|1", "code|0|30|1"}));
  EXPECT_EQ(one("SELECT name, is_default FROM blocklists"), "social|1");
  auto blocklist = db.default_blocklist();
  ASSERT_TRUE(blocklist.ok()) << blocklist.error().message();
  EXPECT_EQ(blocklist->size(), 22u);
  EXPECT_EQ(
      rows("SELECT key || '=' || value FROM settings ORDER BY rowid"),
      (std::vector<std::string>{
          "telemetry_enabled=0", "telemetry_prompted=0", "trigger_list_version=0",
          "trigger_list_cached_at=0", "app_version=1.0.0", "mode=normal", "first_run_completed=0",
          "helper_protocol_version=1", "last_update_check=0", "panic_until=0"}));
  // WAL mode is recorded in the file, so this separate connection sees the mode that Db set.
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");

  // Masking with perms::all keeps the nine read, write and execute bits. A set-group-ID bit
  // inherited from the temporary directory would otherwise make the comparison fail.
  auto mode = [](const stdfs::path& p) {
    return stdfs::status(p).permissions() & stdfs::perms::all;
  };
  using P = stdfs::perms;
  EXPECT_EQ(mode(dir_ / "data"), P::owner_all);
  // The -wal and -shm files exist here because db is still open; SQLite normally removes them when
  // the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(stdfs::exists(path_ + suffix)) << suffix;
    EXPECT_EQ(mode(path_ + suffix), P::owner_read | P::owner_write) << suffix;
  }
}

TEST_F(DbTest, SecondOpenChangesNothing) {
  // Each row is prefixed with its table name, so a mismatch shows where it came from and equal
  // rows of two tables cannot be confused.
  auto dump = [&] {
    std::vector<std::string> all;
    for (const char* t : {"schema_version", "trigger_processes", "blocklists", "settings"}) {
      for (auto& r : rows(std::string("SELECT * FROM ") + t)) all.push_back(t + ("|" + r));
    }
    return all;
  };
  { Db db = open(); }
  const auto first = dump();
  // The clock moves so that a rewritten timestamp would show: a second run of the migration would
  // change applied_at from kNow to kNow + 3600000.
  clock_->set(kNow + kHour);
  { Db db = open(); }
  EXPECT_EQ(dump(), first);
}

// Sets up three kinds of damage between two opens: a deleted seed, a changed seed and a lost
// version row. The second open must bring back what is missing and keep what the user changed.
TEST_F(DbTest, MigrationAndSeedsRepairWithoutOverwriting) {
  {
    Db db = open();
    ASSERT_TRUE(db.set_panic_until(kNow + kHour).ok());
    ASSERT_TRUE(db.remove_trigger("codex").ok());
  }
  // An empty schema_version runs migration 1 again: windsurf goes away.
  sql("DELETE FROM schema_version; INSERT INTO trigger_processes (process_name) "
      "VALUES ('windsurf'); UPDATE trigger_processes SET enabled = 0 WHERE process_name = "
      "'claude'");
  // Five milliseconds are enough to tell a newly written version row from the first one.
  clock_->set(kNow + 5);
  Db db = open();
  EXPECT_EQ(one("SELECT COUNT(*) FROM trigger_processes WHERE process_name = 'windsurf'"), "0");
  EXPECT_EQ(one("SELECT version, applied_at FROM schema_version"), "1|" + std::to_string(kNow + 5));
  // The removed seed is back with its seeded values, while "claude" below keeps enabled = 0:
  // seeding fills gaps and does not reset rows that exist.
  EXPECT_EQ(one("SELECT enabled, grace_period_s FROM trigger_processes WHERE process_name = "
                "'codex'"),
            "1|0");
  EXPECT_EQ(one("SELECT enabled FROM trigger_processes WHERE process_name = 'claude'"), "0");
  // The seeded value is "0", so finding the later deadline shows that settings are not seeded over
  // either.
  EXPECT_EQ(db.get_setting("panic_until"), std::to_string(kNow + kHour));
}

TEST_F(DbTest, OpenFailures) {
  // A parent that cannot be a directory: the file-system error, no context.
  stdfs::create_directories(dir_ / "data");
  { std::ofstream(dir_ / "file") << "x"; }
  // "file" is a regular file, so the directory "file/sub" cannot be created and the open ends
  // before SQLite is asked for anything.
  auto bad_parent = Db::open((dir_ / "file" / "sub" / "state.sqlite").string(), clock_);
  ASSERT_FALSE(bad_parent.ok());
  EXPECT_EQ(bad_parent.error().message().find("opening db at"), std::string::npos);

  // The database path is a directory.
  stdfs::create_directories(dir_ / "isdir");
  auto is_dir = Db::open((dir_ / "isdir").string(), clock_);
  ASSERT_FALSE(is_dir.ok());
  // Here the outer message carries the path and the underlying reason sits below it as a single
  // cause.
  EXPECT_EQ(is_dir.error().message(), "opening db at " + (dir_ / "isdir").string());
  ASSERT_EQ(is_dir.error().causes().size(), 1u);
}

// One row of the table below. The expected length is the smaller of the time since the start and
// the cap, where the cap is the planned length or, with no plan, kMaxSessionMs.
struct EndCase {
  const char* name;
  int64_t started_ago;
  std::optional<int64_t> duration_ms;
  int64_t expected_length;  // ended_at - started_at
};

TEST_F(DbTest, EndSessionCapsAtPlannedLength) {
  // The cases sit on both sides of each limit. For 1 h + 1 ms against a 1 h plan, min(3600001,
  // 3600000) gives 3600000; 1 ms short of the 4 h cap, the elapsed 14399999 is kept.
  const EndCase cases[] = {
      {"no plan, 10 h ago", 10 * kHour, std::nullopt, kMaxSessionMs},
      {"1 h plan, 5 min ago", 300'000, kHour, 300'000},
      {"1 h plan, exactly 1 h ago", kHour, kHour, kHour},
      {"1 h plan, 1 h + 1 ms ago", kHour + 1, kHour, kHour},
      {"no plan, 4 h - 1 ms ago", kMaxSessionMs - 1, std::nullopt, kMaxSessionMs - 1},
  };
  Db db = open();
  for (const auto& c : cases) {
    const int64_t started = kNow - c.started_ago;
    // The planned length passed here is a placeholder, since both branches below overwrite the
    // column through raw SQL. The case name serves as the session id, so it has to be unique
    // within the table.
    ASSERT_TRUE(db.insert_session(c.name, started, "manual", 0, true, false).ok());
    if (!c.duration_ms) {
      sql(std::string("UPDATE sessions SET duration_ms = NULL WHERE session_id = '") + c.name +
          "'");
    } else {
      sql("UPDATE sessions SET duration_ms = " + std::to_string(*c.duration_ms) +
          " WHERE session_id = '" + c.name + "'");
    }
    ASSERT_TRUE(db.end_session(c.name, true).ok());
    auto row = db.get_session(c.name);
    ASSERT_TRUE(row.ok() && row->has_value()) << c.name;
    // The clock stays at kNow, so ending "now" is started + started_ago, and anything less than
    // that comes from the cap.
    EXPECT_EQ((*row)->ended_at, started + c.expected_length) << c.name;
    EXPECT_TRUE((*row)->was_completed) << c.name;
  }
  // No such session: success, nothing changes.
  EXPECT_TRUE(db.end_session("missing", false).ok());
  // One row for each of the five cases: ending an unknown id did not create a session.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sessions"), "5");
}

TEST_F(DbTest, OrphanCloseAndClampAtTheirBoundaries) {
  Db db = open();
  // Three open sessions: one within plan, one over its plan, one without.
  ASSERT_TRUE(db.insert_session("a", kNow - 1000, "manual", kHour, false, false).ok());
  // Two hours have passed on a one hour plan, so the close must set the end one hour after the
  // start, not at the current time.
  ASSERT_TRUE(db.insert_session("b", kNow - 2 * kHour, "claude", kHour, true, false).ok());
  ASSERT_TRUE(db.insert_session("c", kNow - 5 * kHour, "hook", 0, false, false).ok());
  sql("UPDATE sessions SET duration_ms = NULL WHERE session_id = 'c'");
  auto closed = db.close_orphan_sessions();
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, 3u);
  // The three lengths show the three limits: 1000 ms is the real elapsed time, 3600000 the plan,
  // and 14400000 the 4 h cap for a session of 5 h without a plan. None of them is marked
  // completed.
  EXPECT_EQ(rows("SELECT session_id, ended_at - started_at, was_completed FROM sessions"),
            (std::vector<std::string>{"a|1000|0", "b|3600000|0", "c|14400000|0"}));
  // Every session now has an end, so a second pass finds nothing to close.
  EXPECT_EQ(*db.close_orphan_sessions(), 0u);

  // Clamp: exactly the planned length stays, 1 ms longer is shortened.
  sql("INSERT INTO sessions (session_id, started_at, ended_at, trigger_source, duration_ms, "
      "was_completed) VALUES "
      "('exact', 0, 3600000, 'm', 3600000, 1), ('over', 0, 3600001, 'm', 3600000, 1), "
      "('null_exact', 0, 14400000, 'm', NULL, 1), ('null_over', 0, 14400001, 'm', NULL, 1)");
  auto clamped = db.clamp_historical_durations();
  ASSERT_TRUE(clamped.ok());
  // Two rows, "over" and "null_over". The rows exactly at their limit are not touched, and neither
  // are a, b and c, which were closed within theirs.
  EXPECT_EQ(*clamped, 2u);
  // started_at = 0 picks out the four rows inserted by hand. was_completed stays 1, so clamping
  // alters the end time and leaves the outcome alone.
  EXPECT_EQ(rows("SELECT session_id, ended_at, was_completed FROM sessions WHERE started_at = 0"),
            (std::vector<std::string>{"exact|3600000|1", "over|3600000|1", "null_exact|14400000|1",
                                      "null_over|14400000|1"}));
  EXPECT_EQ(*db.clamp_historical_durations(), 0u);
}

TEST_F(DbTest, SessionQueries) {
  Db db = open();
  ASSERT_TRUE(db.insert_session("old", 100, "manual", kHour, true, false).ok());
  ASSERT_TRUE(db.insert_session("new", 200, "claude", kHour, false, true).ok());
  // A repeated id has to fail rather than replace the stored session, and SQLite's own message
  // reaches the caller unchanged.
  auto dup = db.insert_session("old", 300, "manual", kHour, true, false);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: sessions.session_id");

  // "new" was inserted with the opposite flags, false and true, so the row compared below shows
  // that each setter reaches its own column and the row it names.
  ASSERT_TRUE(db.set_mac_blocked("new", true).ok());
  ASSERT_TRUE(db.set_ios_blocked("new", false).ok());
  ASSERT_TRUE(db.set_trigger_source("new", "hook").ok());
  auto recent = db.recent_sessions(1);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 1u);
  // With a limit of 1 the later start wins. The empty third field is ended_at, as the session is
  // still open.
  EXPECT_EQ(recent->front(), (SessionRow{"new", 200, std::nullopt, "hook", false, true, false}));
  // nullopt means no lower bound, so both sessions come back, newest first. A bound of 150 leaves
  // out the one started at 100.
  auto since = db.sessions_since(std::nullopt);
  ASSERT_TRUE(since.ok());
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[1].session_id, "old");
  EXPECT_EQ(db.sessions_since(150)->size(), 1u);
  EXPECT_FALSE(db.get_session("none")->has_value());

  // The keys come out in alphabetical order and an open session has ended_at as null rather than
  // lacking the key; the exact text is compared, so a renamed field fails here.
  EXPECT_EQ(recent->front().to_json().dump(),
            R"({"ended_at":null,"ios_blocked":false,"mac_blocked":true,"session_id":"new",)"
            R"("started_at":200,"trigger_source":"hook","was_completed":false})");
}

// SQLite lets a column hold a value of another type, for instance text that cannot be read as a
// number in an integer column. Such a row has to fail with the column named, because a silent 0
// would pass for a real time or flag.
TEST_F(DbTest, WrongStorageClassIsAnErrorNotZero) {
  Db db = open();
  ASSERT_TRUE(db.insert_session("s", 100, "manual", kHour, false, false).ok());
  struct Case {
    const char* setup;
    const char* what;
  };
  // X'41' is a blob. Its byte would make a valid letter, but its storage class is not text, so it
  // has to be refused as well.
  const Case cases[] = {
      {"UPDATE sessions SET started_at = 'abc'", "started_at"},
      {"UPDATE sessions SET ended_at = 'later'", "ended_at"},
      {"UPDATE sessions SET mac_blocked = 'yes'", "mac_blocked"},
      {"UPDATE sessions SET trigger_source = X'41'", "trigger_source"},
  };
  for (const auto& c : cases) {
    // Puts the row back in order before each case. The read that follows proves it is good again,
    // so the next failure can only come from that case's own change.
    sql("UPDATE sessions SET started_at = 100, ended_at = NULL, mac_blocked = 0, "
        "trigger_source = 'manual'");
    ASSERT_TRUE(db.recent_sessions(10).ok());
    sql(c.setup);
    auto r = db.recent_sessions(10);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().message().find(c.what), std::string::npos) << r.error().message();
    EXPECT_FALSE(db.get_session("s").ok()) << c.what;
  }

  // grace_period_s outside 0..4294967295 fails the list and reads as 0 alone.
  sql("UPDATE trigger_processes SET grace_period_s = 4294967296 WHERE process_name = 'claude'");
  // 4294967296 is one more than an unsigned 32-bit integer can hold; cut down to 32 bits it would
  // be 0. The list reports the error, while the single lookup falls back to 0.
  EXPECT_FALSE(db.list_triggers().ok());
  EXPECT_EQ(db.grace_period_for("claude"), 0u);
  sql("UPDATE trigger_processes SET grace_period_s = 4294967295 WHERE process_name = 'claude'");
  EXPECT_EQ(db.grace_period_for("claude"), 4294967295u);
  sql("UPDATE trigger_processes SET grace_period_s = NULL WHERE process_name = 'claude'");
  EXPECT_EQ(db.grace_period_for("claude"), 0u);
  // "claude" is enabled by its seed, so its NULL grace period makes this list fail although the
  // lookup above answered 0.
  EXPECT_FALSE(db.enabled_triggers().ok());

  // A kv value stored as text is an error, not bytes.
  sql("INSERT INTO kv_store (key, value) VALUES ('t', 'text')");
  EXPECT_FALSE(db.kv_get("t").ok());
}

TEST_F(DbTest, PanicAndDisabledParsing) {
  Db db = open();
  struct Case {
    std::optional<std::string> value;
    bool active;
  };
  // The earliest deadline that is still active; kNow itself appears below as inactive.
  const std::string later = std::to_string(kNow + 1);
  // The parser takes a leading plus sign but no trailing space. Twenty nines do not fit in 64 bits
  // and count as 0, not as a far future deadline, whereas 9223372036854775807, the largest value
  // that fits, is active.
  const Case panic[] = {
      {std::nullopt, false},
      {"", false},
      {"abc", false},
      {later, true},
      {"+" + later, true},
      {std::to_string(kNow), false},
      {"-" + later, false},
      {later + " ", false},
      {"99999999999999999999", false},
      {"9223372036854775807", true},
      {"-9223372036854775808", false},
      {"+", false},
  };
  for (const auto& c : panic) {
    if (c.value) {
      ASSERT_TRUE(db.set_setting("panic_until", *c.value).ok());
    } else {
      sql("DELETE FROM settings WHERE key = 'panic_until'");
    }
    EXPECT_EQ(db.is_panic_active(), c.active) << c.value.value_or("<missing>");
  }
  ASSERT_TRUE(db.set_panic_until(-5).ok());
  // The setter does no range check: a negative time is stored as given and simply reads as past.
  EXPECT_EQ(db.get_setting("panic_until"), "-5");

  // The comparison is on text, not on a number or a truth value, so "01" and "true" leave the
  // database enabled.
  const Case disabled[] = {
      {std::nullopt, false}, {"1", true},  {"1 ", false},
      {"true", false},       {"0", false}, {"01", false},
  };
  for (const auto& c : disabled) {
    if (c.value) {
      ASSERT_TRUE(db.set_setting("disabled", *c.value).ok());
    } else {
      sql("DELETE FROM settings WHERE key = 'disabled'");
    }
    EXPECT_EQ(db.is_disabled(), c.active) << c.value.value_or("<missing>");
  }
}

TEST_F(DbTest, Triggers) {
  Db db = open();
  ASSERT_TRUE(db.set_trigger_enabled("claude", false).ok());
  sql("UPDATE trigger_processes SET grace_period_s = 7 WHERE process_name = 'claude'");
  // add_trigger leaves an existing row exactly as it was.
  ASSERT_TRUE(db.add_trigger("claude", 99).ok());
  // Neither the 99 passed in nor an enabled state has replaced the user's values.
  EXPECT_EQ(one("SELECT enabled, grace_period_s FROM trigger_processes WHERE process_name = "
                "'claude'"),
            "0|7");
  ASSERT_TRUE(db.add_trigger("zed", 12).ok());
  ASSERT_TRUE(db.add_remote_trigger("windmill", 45).ok());
  ASSERT_TRUE(db.add_remote_trigger("zed", 1).ok());
  auto list = db.list_triggers();
  ASSERT_TRUE(list.ok());
  // A remote trigger arrives disabled and one added locally arrives enabled. "zed" still has 12 in
  // the next line, so the remote add with 1 did not alter it.
  EXPECT_EQ(list->back(), (TriggerRow{"windmill", false, 45}));
  EXPECT_EQ((*list)[list->size() - 2], (TriggerRow{"zed", true, 12}));
  auto enabled = db.enabled_triggers();
  ASSERT_TRUE(enabled.ok());
  for (const auto& t : *enabled) EXPECT_TRUE(t.enabled) << t.process_name;
  // Five enabled seeds, less "claude", which was switched off above, plus "zed". "code" and
  // "windmill" are disabled.
  EXPECT_EQ(enabled->size(), 5u);  // cursor devin codex antigravity zed

  // The result counts changed rows, so an unknown name is a success with 0, not an error.
  EXPECT_EQ(*db.set_trigger_enabled("nope", true), 0u);
  EXPECT_EQ(*db.set_trigger_enabled("windmill", true), 1u);
  EXPECT_EQ(db.grace_period_for("windmill"), 45u);
  EXPECT_EQ(db.grace_period_for("nope"), 0u);
  EXPECT_TRUE(*db.remove_trigger("windmill"));
  EXPECT_FALSE(*db.remove_trigger("windmill"));

  ASSERT_TRUE(db.set_grace_all(15).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM trigger_processes WHERE grace_period_s <> 15"), "0");
  // The choice is written to the settings as well as to every row, which is what the empty table
  // case below relies on.
  EXPECT_EQ(db.get_setting("user_grace_period_s"), "15");

  // An empty trigger table still records the user's choice.
  sql("DELETE FROM trigger_processes");
  // The largest unsigned 32-bit value; passing through a signed 32-bit integer would store -1
  // instead.
  ASSERT_TRUE(db.set_grace_all(4294967295u).ok());
  EXPECT_EQ(db.get_setting("user_grace_period_s"), "4294967295");
}

TEST_F(DbTest, DevicesKeepPairedAt) {
  Db db = open();
  ASSERT_TRUE(db.upsert_paired_device("d1", "Phone", {1, 2, 3}).ok());
  clock_->set(kNow + 1000);
  ASSERT_TRUE(db.upsert_paired_device("d2", "Other", {}).ok());
  clock_->set(kNow + 2000);
  ASSERT_TRUE(db.upsert_paired_device("d1", "Renamed", {9}).ok());
  // For d1 the name, key and last_seen_at are new but paired_at is still the first kNow. hex()
  // makes the key bytes comparable as text, and the empty key of d2 gives an empty column.
  EXPECT_EQ(rows("SELECT device_id, name, hex(public_key), paired_at, last_seen_at FROM "
                 "paired_devices ORDER BY device_id"),
            (std::vector<std::string>{
                "d1|Renamed|09|" + std::to_string(kNow) + "|" + std::to_string(kNow + 2000),
                "d2|Other||" + std::to_string(kNow + 1000) + "|" + std::to_string(kNow + 1000)}));

  sql("UPDATE paired_devices SET last_seen_at = NULL WHERE device_id = 'd2'");
  auto list = db.list_devices();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // d2 was paired after d1 and is listed first. The exact text also shows that the public key is
  // left out and that a NULL last_seen_at becomes null.
  EXPECT_EQ((*list)[0].dump(),
            R"({"device_id":"d2","last_seen_at":null,"name":"Other","paired_at":)" +
                std::to_string(kNow + 1000) + "}");
  EXPECT_EQ((*list)[1]["device_id"], "d1");

  EXPECT_TRUE(*db.rename_device("d2", "Other2"));
  EXPECT_FALSE(*db.rename_device("zz", "x"));
  EXPECT_EQ(db.device_id_by_name("Other2"), "d2");
  EXPECT_EQ(db.device_id_by_name("nobody"), std::nullopt);
  // Gives d3 the name d2 already has. Names are not unique, and removing by name deletes both, so
  // the second removal finds nothing and d1 alone is left.
  ASSERT_TRUE(db.upsert_paired_device("d3", "Other2", {1}).ok());
  EXPECT_TRUE(*db.remove_device_by_name("Other2"));
  EXPECT_FALSE(*db.remove_device_by_name("Other2"));
  EXPECT_EQ(one("SELECT group_concat(device_id) FROM paired_devices"), "d1");
}

TEST_F(DbTest, WhitelistAndBlocklist) {
  Db db = open();
  ASSERT_TRUE(db.add_whitelist("a.com", 1000, "because", std::nullopt).ok());
  // A lifetime of 0 ends at the very moment it begins, so b.com is stored but missing from the
  // active list.
  ASSERT_TRUE(db.add_whitelist("b.com", 0, std::nullopt, "s1").ok());
  ASSERT_TRUE(db.add_whitelist("a.com", INT64_MAX, std::nullopt, std::nullopt).ok());
  // kNow + INT64_MAX would overflow, so the expiry stops at the largest value instead of wrapping
  // to a time in the past.
  EXPECT_EQ(one("SELECT MAX(expires_at) FROM whitelist_entries"), std::to_string(INT64_MAX));
  // The same domain added twice makes two entries, and the list does not merge them.
  EXPECT_EQ(*db.active_whitelist(), (std::vector<std::string>{"a.com", "a.com"}));
  clock_->set(kNow + 1000);
  // The first a.com expired at kNow + 1000, which is now: an entry is active only while its expiry
  // lies ahead of the clock.
  EXPECT_EQ(*db.active_whitelist(), (std::vector<std::string>{"a.com"}));

  ASSERT_TRUE(db.set_default_blocklist({"a.com", "b.org"}).ok());
  EXPECT_EQ(one("SELECT domains FROM blocklists WHERE is_default = 1"), R"(["a.com","b.org"])");
  EXPECT_EQ(*db.default_blocklist(), (std::vector<std::string>{"a.com", "b.org"}));

  // Valid JSON but not a list of strings; the next update is not JSON at all. Both must give an
  // error rather than an empty list, which would look like nothing to block.
  sql("UPDATE blocklists SET domains = '[1,2]'");
  EXPECT_FALSE(db.default_blocklist().ok());
  sql("UPDATE blocklists SET domains = 'not json'");
  EXPECT_FALSE(db.default_blocklist().ok());

  sql("DELETE FROM blocklists");
  auto missing = db.default_blocklist();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Query returned no rows");
  // With no default row to update, the call creates one, under the seeded name "social".
  ASSERT_TRUE(db.set_default_blocklist({"c.net"}).ok());
  EXPECT_EQ(rows("SELECT name, domains, is_default FROM blocklists"),
            (std::vector<std::string>{R"(social|["c.net"]|1)"}));
}

TEST_F(DbTest, AuditErrorSummaryAndKeyValues) {
  Db db = open();
  ASSERT_TRUE(db.audit("session_start", "s1", std::nullopt).ok());
  clock_->set(kNow + 10);
  ASSERT_TRUE(db.audit("panic", std::nullopt, "30m").ok());
  auto audit = db.audit_since(kNow, 10);
  ASSERT_TRUE(audit.ok());
  // Newest first, and the lower bound is inclusive: the entry written at exactly kNow is in the
  // list, and it drops out at kNow + 1.
  EXPECT_EQ(*audit, (std::vector<AuditRow>{{kNow + 10, std::nullopt, "panic", "30m"},
                                           {kNow, "s1", "session_start", std::nullopt}}));
  EXPECT_EQ(db.audit_since(kNow + 1, 10)->size(), 1u);
  EXPECT_EQ(db.audit_since(0, 1)->size(), 1u);

  auto empty = db.error_summary();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  sql("INSERT INTO error_log (event, source, ts) VALUES ('e', NULL, 5), ('e', NULL, 9), "
      "('f', 'x', 7)");
  auto summary = db.error_summary();
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary->size(), 2u);
  // The two rows with a NULL source form one group, and last_seen is the larger of their times, 5
  // and 9.
  EXPECT_EQ((*summary)[0].dump(), R"({"count":2,"event":"e","last_seen":9,"source":null})");
  EXPECT_EQ((*summary)[1].dump(), R"({"count":1,"event":"f","last_seen":7,"source":"x"})");

  auto none = db.kv_get("relay_secret");
  // A key that was never stored is a success without a value. The empty blob at the end differs
  // from it: there the optional is filled and holds zero bytes.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db.kv_put("relay_secret", {'a', 0, 'b'}).ok());
  ASSERT_TRUE(db.kv_put("relay_secret", {'c'}).ok());
  // The second put replaced the first value under the same key; nothing of the three earlier bytes
  // remains.
  EXPECT_EQ(db.kv_get("relay_secret")->value(), (Bytes{'c'}));
  ASSERT_TRUE(db.kv_put("empty", {}).ok());
  EXPECT_EQ(db.kv_get("empty")->value(), Bytes{});
}

TEST_F(DbTest, StatementCacheKeepsSixteenAndStaysCorrect) {
  Db db = open();
  EXPECT_LE(db.cached_statement_count(), kStatementCacheCapacity);
  // More distinct statements than the cache holds, twice round, so the
  // second round runs on re-prepared statements after eviction.
  for (int round = 0; round < 2; ++round) {
    // A separate id for each round avoids key conflicts, and a value left bound from the first
    // round would show up in the second round's reads.
    const std::string id = "s" + std::to_string(round);
    ASSERT_TRUE(db.insert_session(id, kNow, "manual", kHour, false, false).ok());
    ASSERT_TRUE(db.set_mac_blocked(id, true).ok());
    ASSERT_TRUE(db.set_ios_blocked(id, true).ok());
    ASSERT_TRUE(db.set_trigger_source(id, "hook").ok());
    ASSERT_TRUE(db.audit("op", id, std::nullopt).ok());
    ASSERT_TRUE(db.set_setting("k", id).ok());
    ASSERT_TRUE(db.add_trigger("t" + id, 1).ok());
    ASSERT_TRUE(db.add_remote_trigger("r" + id, 2).ok());
    ASSERT_TRUE(db.upsert_paired_device(id, "n" + id, {1}).ok());
    ASSERT_TRUE(db.add_whitelist("w.com", 5, std::nullopt, id).ok());
    ASSERT_TRUE(db.kv_put(id, {2}).ok());
    ASSERT_TRUE(db.recent_sessions(5).ok());
    ASSERT_TRUE(db.sessions_since(0).ok());
    ASSERT_TRUE(db.list_devices().ok());
    ASSERT_TRUE(db.list_triggers().ok());
    ASSERT_TRUE(db.active_whitelist().ok());
    ASSERT_TRUE(db.error_summary().ok());
    // Seventeen different calls have run by now in this round, and the cache sits at its limit
    // rather than growing with them.
    EXPECT_EQ(db.cached_statement_count(), kStatementCacheCapacity);
    EXPECT_EQ(db.get_setting("k"), id);
    EXPECT_EQ(db.grace_period_for("r" + id), 2u);
    EXPECT_EQ(db.device_id_by_name("n" + id), id);
    auto row = db.get_session(id);
    ASSERT_TRUE(row.ok() && row->has_value());
    // Each setter's effect is visible in one row, so the statements did their work with this
    // round's values even when they had been dropped and prepared again.
    EXPECT_EQ(**row, (SessionRow{id, kNow, std::nullopt, "hook", false, true, true}));
    EXPECT_EQ(db.kv_get(id)->value(), Bytes{2});
  }
  // A repeated statement is served from the cache without growing it.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(db.get_setting("k").has_value());
  EXPECT_EQ(db.cached_statement_count(), kStatementCacheCapacity);
}

TEST_F(DbTest, PoisonedLockBecomesAnErrorOnlyOnRequest) {
  SharedDb shared = std::make_shared<PoisonMutex<Db>>(open());
  shared->poison_for_test();
  // The plain lock refuses by throwing, so ordinary callers cannot go on with state a failure may
  // have left half changed. The other call hands out the guard and leaves the decision to the
  // caller.
  EXPECT_THROW(shared->lock(), PoisonedLock);
  auto guard = shared->lock_even_if_poisoned();
  ASSERT_TRUE(guard.poisoned());
  // The guard is moved into the call, which gives up the lock along with it. Releasing does not
  // clear the mark: the next guard still reports poisoned.
  EXPECT_EQ(db_poisoned_error(std::move(guard)).message(), "db mutex poisoned");
  // The lock was released: it can be taken again.
  EXPECT_TRUE(shared->lock_even_if_poisoned().poisoned());
}

// The main file alone (a backup, a copy to another computer) after close():
// none of its -wal or -shm goes with it.
TEST_F(DbTest, CloseLeavesEverythingInTheFileAlone) {
  Db db = open();
  ASSERT_TRUE(db.insert_session("s1", kNow, "claude", kHour, true, false).ok());
  ASSERT_TRUE(db.set_setting("disabled", "1").ok());
  // Leaves a used query in the cache. SQLite does not fully close a connection while prepared
  // statements remain, so close() has to drop them first, as the count of 0 afterwards confirms.
  ASSERT_TRUE(db.recent_sessions(5).ok());
  ASSERT_GT(db.cached_statement_count(), 0u);
  ASSERT_TRUE(stdfs::exists(path_ + "-wal"));

  ASSERT_TRUE(db.close().ok());
  EXPECT_EQ(db.cached_statement_count(), 0u);
  // Either outcome will do: the log is gone, or it is there with nothing in it that the main file
  // lacks.
  EXPECT_TRUE(!stdfs::exists(path_ + "-wal") || stdfs::file_size(path_ + "-wal") == 0);
  const stdfs::path copy = dir_ / "copy" / "state.sqlite";
  stdfs::create_directories(copy.parent_path());
  stdfs::copy_file(path_, copy);
  // Points the raw helper at the copy, which has no log beside it, so whatever it reads was in the
  // main file. TearDown works from dir_ and still removes everything.
  path_ = copy.string();
  EXPECT_EQ(one("SELECT session_id, trigger_source, mac_blocked FROM sessions"), "s1|claude|1");
  EXPECT_EQ(one("SELECT value FROM settings WHERE key = 'disabled'"), "1");
}

TEST_F(DbTest, CallsAfterCloseFailAndCloseAgainDoesNothing) {
  Db db = open();
  ASSERT_TRUE(db.close().ok());
  Status inserted = db.insert_session("s1", kNow, "claude", kHour, true, false);
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().message(), "database is closed");
  auto listed = db.recent_sessions(5);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "database is closed");
  // These two have no way to report an error, so a closed database looks like a missing setting,
  // and is_disabled answers false.
  EXPECT_EQ(db.get_setting("mode"), std::nullopt);
  EXPECT_FALSE(db.is_disabled());
  EXPECT_TRUE(db.close().ok());
}

// A reader in another process keeps the log from being written back: close()
// says so, closes all the same, and the next open finds every change.
TEST_F(DbTest, CloseSaysWhenAReaderHoldsTheLogAndLosesNothing) {
  Db db = open();
  ASSERT_TRUE(db.insert_session("s1", kNow, "claude", kHour, true, false).ok());
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no snapshot; the SELECT starts the read that holds the log in place until
  // COMMIT.
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM sessions;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Committed after the reader's snapshot, so this change is in the part of the log that cannot be
  // written back while the reader is active.
  ASSERT_TRUE(db.insert_session("s2", kNow, "claude", kHour, true, false).ok());

  Status closed = db.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "writing the log back into the database file");
  // The database is closed even though close() returned an error, so a caller must not take that
  // error as leave to continue or try again with the same object.
  EXPECT_FALSE(db.insert_session("s3", kNow, "claude", kHour, true, false).ok());
  // Ends the read before the reopening, so nothing holds the log any longer.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  Db again = open();
  auto sessions = again.recent_sessions(5);
  ASSERT_TRUE(sessions.ok());
  // s1 and s2 are both there, s2 having come through the log; s3 was refused after the close.
  EXPECT_EQ(sessions->size(), 2u);
}

}  // namespace
}  // namespace vt
