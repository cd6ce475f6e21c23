// Sessions and the audit trail.
#include <utility>

#include "agent/db/db.h"
#include "agent/db/sqlite_stmt.h"

namespace vt {
namespace {

// Reads the current row by position, so step must have just returned a row, and the SELECT lists
// of get_session, recent_sessions and sessions_since must keep this order: session_id, started_at,
// ended_at, trigger_source, was_completed, mac_blocked, ios_blocked.
Result<SessionRow> read_session(const Stmt& s) {
  SessionRow r;
  auto id = s.text(0);
  if (!id.ok()) return id.error();
  r.session_id = std::move(id).value();
  auto started = s.integer(1);
  if (!started.ok()) return started.error();
  r.started_at = *started;
  auto ended = s.optional_integer(2);
  if (!ended.ok()) return ended.error();
  r.ended_at = *ended;
  auto source = s.text(3);
  if (!source.ok()) return source.error();
  r.trigger_source = std::move(source).value();
  auto completed = s.truth(4);
  if (!completed.ok()) return completed.error();
  r.was_completed = *completed;
  auto mac = s.truth(5);
  if (!mac.ok()) return mac.error();
  r.mac_blocked = *mac;
  auto ios = s.truth(6);
  if (!ios.ok()) return ios.error();
  r.ios_blocked = *ios;
  return r;
}

// Steps a bound statement to its end, keeping the query's order. One unreadable row fails the
// whole call; no rows gives an empty vector.
Result<std::vector<SessionRow>> read_sessions(Stmt& s) {
  std::vector<SessionRow> out;
  for (;;) {
    auto row = s.step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    auto r = read_session(s);
    if (!r.ok()) return r.error();
    out.push_back(std::move(r).value());
  }
}

}  // namespace

nlohmann::json SessionRow::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["session_id"] = session_id;
  j["started_at"] = started_at;
  j["ended_at"] = ended_at ? nlohmann::json(*ended_at) : nlohmann::json(nullptr);
  j["trigger_source"] = trigger_source;
  j["was_completed"] = was_completed;
  j["mac_blocked"] = mac_blocked;
  j["ios_blocked"] = ios_blocked;
  return j;
}

Status Db::insert_session(const std::string& session_id, int64_t started_at,
                          const std::string& trigger_source, int64_t duration_ms, bool mac_blocked,
                          bool ios_blocked) {
  // ended_at is left out and so starts as NULL, which marks the session as open;
  // close_orphan_sessions looks for exactly that. was_completed takes its default of 0.
  return as_status(run(*impl_,
                       "INSERT INTO sessions (session_id, started_at, trigger_source, duration_ms, "
                       "mac_blocked, ios_blocked) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       session_id, started_at, trigger_source, duration_ms, mac_blocked,
                       ios_blocked));
}

// A session never ends later than started_at plus its planned length.
Status Db::end_session(const std::string& session_id, bool completed) {
  // With started_at 1000 and duration_ms 60000 the planned end is 61000: ending at 30000 stores
  // 30000, ending at 100000 stores 61000. The literal 14400000 stands in for a NULL duration and
  // must match kMaxSessionMs in db.h; the same number appears in close_orphan_sessions and
  // clamp_historical_durations.
  return as_status(run(*impl_,
                       "UPDATE sessions SET ended_at = MIN(?1, started_at + COALESCE(duration_ms, "
                       "14400000)), was_completed = ?2 WHERE session_id = ?3",
                       impl_->now_ms(), completed, session_id));
}

Result<std::optional<SessionRow>> Db::get_session(const std::string& session_id) {
  auto s = impl_->prepare(
      "SELECT session_id, started_at, ended_at, trigger_source, was_completed, mac_blocked, "
      "ios_blocked FROM sessions WHERE session_id = ?1");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(session_id));
  // session_id is the primary key, so at most one row can match and a single step is enough.
  auto row = s->step();
  if (!row.ok()) return row.error();
  // An unknown session is a successful result holding an empty optional, which callers can tell
  // apart from a database error.
  if (!*row) return std::optional<SessionRow>();
  auto r = read_session(*s);
  if (!r.ok()) return r.error();
  return std::optional<SessionRow>(std::move(r).value());
}

Result<std::vector<SessionRow>> Db::recent_sessions(int64_t limit) {
  auto s = impl_->prepare(
      "SELECT session_id, started_at, ended_at, trigger_source, was_completed, mac_blocked, "
      "ios_blocked FROM sessions ORDER BY started_at DESC LIMIT ?1");
  if (!s.ok()) return s.error();
  // SQLite treats a negative LIMIT as no limit, so a negative value returns every session, while 0
  // returns none.
  VT_TRY(s->bind_all(limit));
  return read_sessions(*s);
}

Result<std::vector<SessionRow>> Db::sessions_since(std::optional<int64_t> since) {
  // The bound is inclusive: a session that started exactly at since is returned.
  auto s = impl_->prepare(
      "SELECT session_id, started_at, ended_at, trigger_source, was_completed, mac_blocked, "
      "ios_blocked FROM sessions WHERE started_at >= ?1 ORDER BY started_at DESC");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(since.value_or(0)));
  return read_sessions(*s);
}

Status Db::set_mac_blocked(const std::string& session_id, bool flag) {
  // The number of changed rows is not looked at, so an unknown session_id changes nothing and is
  // no error. The next two setters work the same way.
  return as_status(
      run(*impl_, "UPDATE sessions SET mac_blocked = ?1 WHERE session_id = ?2", flag, session_id));
}

Status Db::set_ios_blocked(const std::string& session_id, bool flag) {
  return as_status(
      run(*impl_, "UPDATE sessions SET ios_blocked = ?1 WHERE session_id = ?2", flag, session_id));
}

Status Db::set_trigger_source(const std::string& session_id, const std::string& source) {
  return as_status(run(*impl_, "UPDATE sessions SET trigger_source = ?1 WHERE session_id = ?2",
                       source, session_id));
}

Result<uint64_t> Db::close_orphan_sessions() {
  // The IS NULL condition keeps sessions that already ended out of the update, and their
  // was_completed with them. All orphans share one reading of the clock, but each is capped by its
  // own planned end, so a session left open long ago does not appear to have run until now.
  return run(*impl_,
             "UPDATE sessions SET ended_at = MIN(?1, started_at + COALESCE(duration_ms, "
             "14400000)), was_completed = 0 WHERE ended_at IS NULL",
             impl_->now_ms());
}

Result<std::optional<std::string>> Db::newest_session_id() {
  // rowid breaks ties: of two sessions started in the same millisecond, the one with the higher
  // rowid wins, normally the one inserted later. This relies on sessions being an ordinary rowid
  // table.
  auto s = impl_->prepare(
      "SELECT session_id FROM sessions ORDER BY started_at DESC, rowid DESC LIMIT 1");
  if (!s.ok()) return s.error();
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<std::string>();
  auto id = s->text(0);
  if (!id.ok()) return id.error();
  return std::optional<std::string>(std::move(id).value());
}

Result<uint64_t> Db::clamp_historical_durations() {
  // With started_at 1000, duration_ms 60000 and ended_at 100000, the recorded 99000 exceeds 60000
  // and ended_at becomes 61000. A second run then changes nothing, since 60000 is not greater than
  // 60000. Open sessions are left to close_orphan_sessions.
  return run(*impl_,
             "UPDATE sessions SET ended_at = started_at + COALESCE(duration_ms, 14400000) "
             "WHERE ended_at IS NOT NULL AND ended_at - started_at > COALESCE(duration_ms, "
             "14400000)");
}

Status Db::audit(const std::string& operation, const std::optional<std::string>& session_id,
                 const std::optional<std::string>& detail) {
  // The values are bound in column order, not in the order of the method's parameters: session_id
  // comes before operation.
  return as_status(run(*impl_,
                       "INSERT INTO audit_log (timestamp, session_id, operation, detail) VALUES "
                       "(?1, ?2, ?3, ?4)",
                       impl_->now_ms(), session_id, operation, detail));
}

Result<std::vector<AuditRow>> Db::audit_since(int64_t since, int64_t limit) {
  // Sorting happens before the limit, so the oldest entries are the ones cut. Timestamps 10, 20
  // and 30 with since 10 and limit 2 give 30 and 20.
  auto s = impl_->prepare(
      "SELECT timestamp, session_id, operation, detail FROM audit_log WHERE timestamp >= ?1 "
      "ORDER BY timestamp DESC LIMIT ?2");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(since, limit));
  std::vector<AuditRow> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    AuditRow r;
    auto ts = s->integer(0);
    if (!ts.ok()) return ts.error();
    r.timestamp = *ts;
    // session_id and detail are nullable columns and are read as optionals; timestamp and
    // operation are NOT NULL, so failing to read either one fails the whole call.
    auto sid = s->optional_text(1);
    if (!sid.ok()) return sid.error();
    r.session_id = std::move(sid).value();
    auto op = s->text(2);
    if (!op.ok()) return op.error();
    r.operation = std::move(op).value();
    auto detail = s->optional_text(3);
    if (!detail.ok()) return detail.error();
    r.detail = std::move(detail).value();
    out.push_back(std::move(r));
  }
}

}  // namespace vt
