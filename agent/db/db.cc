// Opening the state database: connection settings, schema, migration, seeds.
#include "agent/db/db.h"

#include <utility>

#include "agent/db/sqlite_stmt.h"
#include "platform/fs/files.h"

namespace vt {
namespace {

// SQLite records WAL mode in the database file, but foreign_keys belongs to the connection and is
// lost when it closes, so open must run this each time.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";

// Each statement carries IF NOT EXISTS, so open can run the whole script every time. An existing
// table is left as it is: a column added here does not reach a database that already has the
// table, which needs a migration for it.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  trigger_source TEXT NOT NULL,
  duration_ms INTEGER,
  was_completed INTEGER DEFAULT 0,
  mac_blocked INTEGER DEFAULT 0,
  ios_blocked INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS paired_devices (
  device_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  public_key BLOB NOT NULL,
  paired_at INTEGER NOT NULL,
  last_seen_at INTEGER
);
CREATE TABLE IF NOT EXISTS trigger_processes (
  process_name TEXT PRIMARY KEY,
  enabled INTEGER DEFAULT 1,
  grace_period_s INTEGER DEFAULT 30,
  trigger_on_idle INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS blocklists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  domains TEXT NOT NULL,
  is_default INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL,
  session_id TEXT,
  operation TEXT NOT NULL,
  detail TEXT
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS error_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event TEXT NOT NULL,
  source TEXT,
  error_code TEXT,
  detail TEXT,
  ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_error_log_ts ON error_log (ts);
CREATE INDEX IF NOT EXISTS idx_error_log_event ON error_log (event, ts);
CREATE TABLE IF NOT EXISTS daily_stats (
  date TEXT PRIMARY KEY,
  session_count INTEGER NOT NULL DEFAULT 0,
  total_blocked_ms INTEGER NOT NULL DEFAULT 0,
  longest_session_ms INTEGER NOT NULL DEFAULT 0,
  completed_sessions INTEGER NOT NULL DEFAULT 0,
  interrupted_sessions INTEGER NOT NULL DEFAULT 0,
  panic_count INTEGER NOT NULL DEFAULT 0,
  most_common_trigger TEXT
);
CREATE TABLE IF NOT EXISTS whitelist_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT NOT NULL,
  granted_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  reason TEXT,
  session_id TEXT
);
CREATE TABLE IF NOT EXISTS quiet_hours (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  start_time TEXT NOT NULL,
  end_time TEXT NOT NULL,
  days_of_week TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kv_store (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
);
)sql";

// Ten social-media and video services, one per line.
constexpr const char* kDefaultBlocklistJson = R"json([
  "twitter.com", "www.twitter.com", "x.com",
  "reddit.com", "www.reddit.com", "old.reddit.com",
  "facebook.com", "www.facebook.com",
  "instagram.com", "www.instagram.com",
  "youtube.com", "www.youtube.com",
  "tiktok.com", "www.tiktok.com",
  "linkedin.com", "www.linkedin.com",
  "twitch.tv", "www.twitch.tv",
  "netflix.com", "www.netflix.com",
  "snapchat.com", "www.snapchat.com"
])json";

struct SeedTrigger {
  const char* name;
  bool enabled;
  int64_t grace_s;
};
// seed inserts these with OR IGNORE, so a changed value here reaches only databases that have no
// row of that name.
constexpr SeedTrigger kSeedTriggers[] = {
    {"claude", true, 0}, {"cursor", true, 0},      {"devin", true, 0},
    {"codex", true, 0},  {"antigravity", true, 0}, {"code", false, 30},
};

// Values are text because settings.value is a TEXT column. A panic_until of "0" is a time long
// past, so no panic is active at first.
constexpr std::pair<const char*, const char*> kSeedSettings[] = {
    {"telemetry_enabled", "0"},    {"telemetry_prompted", "0"},
    {"trigger_list_version", "0"}, {"trigger_list_cached_at", "0"},
    {"app_version", "1.0.0"},      {"mode", "normal"},
    {"first_run_completed", "0"},  {"helper_protocol_version", "1"},
    {"last_update_check", "0"},    {"panic_until", "0"},
};

// The database holds the relay secret: the file and its WAL companions are
// private to the user. SQLite gives new -wal and -shm files the main file's
// permission bits, so fixing the main file first covers them too.
Status restrict_file_modes(const std::string& path) {
  // The empty suffix stands for the main file and has to stay first. For "state.sqlite" the loop
  // visits "state.sqlite", "state.sqlite-wal" and "state.sqlite-shm".
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    // A companion file that does not exist is skipped without error.
    if (fs::exists(p) && !fs::is_directory(p)) VT_TRY(fs::set_mode(p, 0600));
  }
  return ok_status();
}

// MAX(version) of schema_version when the query yields a number above 0.
bool migrated(Db::Impl& db) {
  auto s = db.prepare("SELECT MAX(version) FROM schema_version");
  // A failed query counts as not migrated. open then runs migrate_1, which reports its own errors.
  if (!s.ok()) return false;
  auto row = s->step();
  if (!row.ok() || !*row) return false;
  auto v = s->integer(0);
  // MAX over an empty table still yields one row, holding NULL, so finding a row proves nothing;
  // the value has to be tested.
  return v.ok() && *v > 0;
}

// Drops the 'windsurf' trigger, then records version 1. The version goes in last, so a failed
// delete leaves it unrecorded and the next open tries again. A further migration needs its own
// version check, since migrated only asks whether some version above 0 is recorded.
Status migrate_1(Db::Impl& db) {
  {
    // The inner block ends this statement's handle before the next statement is prepared.
    auto s = db.prepare("DELETE FROM trigger_processes WHERE process_name = 'windsurf'");
    if (!s.ok()) return s.error();
    auto r = s->run();
    if (!r.ok()) return r.error();
  }
  // OR IGNORE keeps the applied_at of a version 1 row that is already there.
  auto s = db.prepare("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?1, ?2)");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(int64_t{1}, db.now_ms()));
  auto r = s->run();
  if (!r.ok()) return r.error();
  return ok_status();
}

// Needs the tables of kSchema. The inserts are not wrapped in a transaction here: an error returns
// at once and leaves the earlier rows in place, and the next open fills in the rest.
Status seed(Db::Impl& db) {
  for (const auto& t : kSeedTriggers) {
    auto s = db.prepare(
        "INSERT OR IGNORE INTO trigger_processes (process_name, enabled, grace_period_s, "
        "trigger_on_idle) VALUES (?1, ?2, ?3, 1)");
    if (!s.ok()) return s.error();
    VT_TRY(s->bind_all(std::string(t.name), t.enabled, t.grace_s));
    auto r = s->run();
    if (!r.ok()) return r.error();
  }

  bool has_default = false;
  {
    // blocklists has no unique column besides its generated id, so OR IGNORE alone would add
    // another default list at every open. This lookup is what prevents that.
    auto s = db.prepare("SELECT 1 FROM blocklists WHERE is_default = 1 LIMIT 1");
    if (!s.ok()) return s.error();
    auto row = s->step();
    if (!row.ok()) return row.error();
    has_default = *row;
  }
  if (!has_default) {
    auto s = db.prepare(
        "INSERT OR IGNORE INTO blocklists (name, domains, is_default) VALUES ('social', ?1, 1)");
    if (!s.ok()) return s.error();
    // The text is stored with its line breaks, which the JSON reader skips. set_default_blocklist
    // later replaces it with the compact form.
    VT_TRY(s->bind_all(std::string(kDefaultBlocklistJson)));
    auto r = s->run();
    if (!r.ok()) return r.error();
  }

  for (const auto& [key, value] : kSeedSettings) {
    auto s = db.prepare("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)");
    if (!s.ok()) return s.error();
    VT_TRY(s->bind_all(std::string(key), std::string(value)));
    auto r = s->run();
    if (!r.ok()) return r.error();
  }
  return ok_status();
}

}  // namespace

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because db.h only declares Impl, and unique_ptr
// needs the complete type to delete it. A moved-from Db holds a null impl_, so its methods must
// not be called.
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Status Db::close() {
  return impl_->close();
}

size_t Db::cached_statement_count() const {
  return impl_->cache.size();
}

Result<Db> Db::open(const std::string& path, std::shared_ptr<const Clock> clock) {
  // The parent directory chain (private, like the data directory).
  const std::string parent = fs::parent_dir(path);
  if (!parent.empty()) VT_TRY(fs::create_dirs(parent, 0700));

  auto impl = std::make_unique<Impl>();
  impl->clock = clock ? std::move(clock) : std::make_shared<SystemClock>();

  // The connection; the SharedDb lock serialises every use of it.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &impl->conn, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and the error text is read
    // from it. The pointer is null only when SQLite could not allocate one.
    Error cause = impl->conn ? impl->last_error() : Error("out of memory");
    return cause.context("opening db at " + path);
  }
  sqlite3_extended_result_codes(impl->conn, 1);
  VT_TRY(restrict_file_modes(path));

  // Pragmas, then every table that is missing.
  VT_TRY(impl->exec(kPragmas));
  // Switching to WAL can create the companion files after the first pass, so a second pass sets
  // the mode of those that exist by now.
  VT_TRY(restrict_file_modes(path));
  if (Status s = impl->exec(kSchema); !s.ok()) return s.error().context("running migrations");

  // The first migration, unless a later schema version is already recorded.
  if (!migrated(*impl)) VT_TRY(migrate_1(*impl));

  // Seed rows fill in only what is missing, never overwriting the user's.
  VT_TRY(seed(*impl));
  return Db(std::move(impl));
}

}  // namespace vt
