// Paired devices, whitelist and blocklist, error summary.
#include <limits>
#include <utility>

#include "agent/db/blocklist_json.h"
#include "agent/db/db.h"
#include "agent/db/sqlite_stmt.h"

namespace vt {
namespace {

// Overflow needs two operands of the same sign, so the sign of b tells which limit was passed.
// With a = 1,700,000,000,000 and b = INT64_MAX the result is INT64_MAX. A wrapped sum would be
// negative, and a whitelist grant given that expiry would count as expired at once.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Collects column 0 of every remaining row. The statement must already have its parameters bound.
// No rows gives an empty vector, and an error in one row discards the texts read before it.
Result<std::vector<std::string>> read_texts(Stmt& s) {
  std::vector<std::string> out;
  for (;;) {
    auto row = s.step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    auto t = s.text(0);
    if (!t.ok()) return t.error();
    out.push_back(std::move(t).value());
  }
}

}  // namespace

Status Db::upsert_paired_device(const std::string& device_id, const std::string& name,
                                const Bytes& public_key) {
  // ?4 fills both paired_at and last_seen_at, so a new device starts with the two equal. For a
  // known device_id, "excluded" holds the values the insert would have written; paired_at is left
  // out of the SET list and so keeps its first value.
  return as_status(run(*impl_,
                       "INSERT INTO paired_devices (device_id, name, public_key, paired_at, "
                       "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT(device_id) DO UPDATE "
                       "SET name = excluded.name, public_key = excluded.public_key, last_seen_at = "
                       "excluded.last_seen_at",
                       device_id, name, public_key, impl_->now_ms()));
}

Result<std::vector<DeviceRow>> Db::list_devices() {
  auto s = impl_->prepare(
      "SELECT device_id, name, paired_at, last_seen_at FROM paired_devices ORDER BY paired_at "
      "DESC");
  if (!s.ok()) return s.error();
  std::vector<DeviceRow> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    auto id = s->text(0);
    if (!id.ok()) return id.error();
    auto name = s->text(1);
    if (!name.ok()) return name.error();
    auto paired = s->integer(2);
    if (!paired.ok()) return paired.error();
    auto seen = s->optional_integer(3);
    if (!seen.ok()) return seen.error();
    DeviceRow d = nlohmann::json::object();
    d["device_id"] = std::move(id).value();
    d["name"] = std::move(name).value();
    d["paired_at"] = *paired;
    // The outer * opens the Result and the inner one the optional. A NULL column becomes a JSON
    // null, so the key is present in every object.
    d["last_seen_at"] = *seen ? nlohmann::json(**seen) : nlohmann::json(nullptr);
    out.push_back(std::move(d));
  }
}

Result<bool> Db::rename_device(const std::string& device_id, const std::string& new_name) {
  auto r =
      run(*impl_, "UPDATE paired_devices SET name = ?1 WHERE device_id = ?2", new_name, device_id);
  if (!r.ok()) return r.error();
  // SQLite counts a matched row as changed even when the new name equals the old one, so true
  // means that the device_id exists.
  return *r > 0;
}

std::optional<std::string> Db::device_id_by_name(const std::string& name) {
  // The schema does not make name unique, and there is no ORDER BY, so among devices sharing a
  // name the choice is SQLite's.
  auto s = impl_->prepare("SELECT device_id FROM paired_devices WHERE name = ?1");
  if (!s.ok() || !s->bind_all(name).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto id = s->text(0);
  if (!id.ok()) return std::nullopt;
  return std::move(id).value();
}

Result<bool> Db::remove_device_by_name(const std::string& name) {
  auto r = run(*impl_, "DELETE FROM paired_devices WHERE name = ?1", name);
  if (!r.ok()) return r.error();
  return *r > 0;
}

Status Db::add_whitelist(const std::string& domain, int64_t duration_ms,
                         const std::optional<std::string>& reason,
                         const std::optional<std::string>& session_id) {
  // The clock is read once, so expires_at - granted_at is exactly duration_ms unless the sum
  // saturates.
  const int64_t now = impl_->now_ms();
  return as_status(run(*impl_,
                       "INSERT INTO whitelist_entries (domain, granted_at, expires_at, reason, "
                       "session_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                       domain, now, saturating_add(now, duration_ms), reason, session_id));
}

Result<std::vector<std::string>> Db::active_whitelist() {
  // The comparison is strict: a grant with expires_at 5000 is listed at 4999 and gone at 5000.
  auto s = impl_->prepare("SELECT domain FROM whitelist_entries WHERE expires_at > ?1");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(impl_->now_ms()));
  return read_texts(*s);
}

Result<std::vector<int64_t>> Db::active_whitelist_expiries() {
  // This condition must stay the same as in active_whitelist, so that both report the same grants.
  // Each method reads the clock itself, so a grant can still run out between the two calls.
  auto s = impl_->prepare("SELECT expires_at FROM whitelist_entries WHERE expires_at > ?1");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(impl_->now_ms()));
  std::vector<int64_t> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    auto v = s->integer(0);
    if (!v.ok()) return v.error();
    out.push_back(*v);
  }
}

Result<std::vector<std::string>> Db::default_blocklist() {
  std::string text;
  {
    // The text is moved out of this block so that the statement's handle is gone before parsing
    // starts.
    auto s = impl_->prepare("SELECT domains FROM blocklists WHERE is_default = 1 LIMIT 1");
    if (!s.ok()) return s.error();
    auto row = s->step();
    if (!row.ok()) return row.error();
    // open inserts a default row when there is none, so an empty result means that the row went
    // away afterwards.
    if (!*row) return Error("Query returned no rows");
    auto t = s->text(0);
    if (!t.ok()) return t.error();
    text = std::move(t).value();
  }
  return parse_blocklist_json(text);
}

Status Db::set_default_blocklist(const std::vector<std::string>& domains) {
  // Encoding comes before any SQL, so a domain that cannot be written as JSON leaves the stored
  // list untouched.
  auto json = blocklist_json(domains);
  if (!json.ok()) return json.error();
  const std::string text = std::move(json).value();
  auto r = run(*impl_, "UPDATE blocklists SET domains = ?1 WHERE is_default = 1", text);
  if (!r.ok()) return r.error();
  // Zero changed rows means that no default row exists, not that the list was the same as before,
  // because SQLite counts every matched row.
  if (*r > 0) return ok_status();
  return as_status(run(
      *impl_, "INSERT INTO blocklists (name, domains, is_default) VALUES ('social', ?1, 1)", text));
}

Result<std::vector<ErrorSummaryRow>> Db::error_summary() {
  // GROUP BY puts NULL sources of one event into a single group. Rows (e, NULL, ts 10), (e, NULL,
  // ts 20) and (e, "s", ts 15) give count 2 with last_seen 20, then count 1 with last_seen 15.
  auto s = impl_->prepare(
      "SELECT event, source, COUNT(*) as count, MAX(ts) as last_seen FROM error_log GROUP BY "
      "event, source ORDER BY last_seen DESC LIMIT 50");
  if (!s.ok()) return s.error();
  std::vector<ErrorSummaryRow> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    auto event = s->text(0);
    if (!event.ok()) return event.error();
    auto source = s->optional_text(1);
    if (!source.ok()) return source.error();
    auto count = s->integer(2);
    if (!count.ok()) return count.error();
    auto last = s->integer(3);
    if (!last.ok()) return last.error();
    ErrorSummaryRow e = nlohmann::json::object();
    e["event"] = std::move(event).value();
    e["source"] = *source ? nlohmann::json(**source) : nlohmann::json(nullptr);
    e["count"] = *count;
    e["last_seen"] = *last;
    out.push_back(std::move(e));
  }
}

}  // namespace vt
