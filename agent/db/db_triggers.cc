// Trigger processes.
#include <utility>

#include "agent/db/db.h"
#include "agent/db/sqlite_stmt.h"

namespace vt {
namespace {

// Turns each row into a TriggerRow until step() reports the end. Columns are read by position, so
// every query handed in must select process_name, enabled and grace_period_s in that order. One
// unreadable row fails the whole call, and the rows gathered so far are dropped.
Result<std::vector<TriggerRow>> read_triggers(Stmt& s) {
  std::vector<TriggerRow> out;
  for (;;) {
    auto row = s.step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    TriggerRow r;
    auto name = s.text(0);
    if (!name.ok()) return name.error();
    r.process_name = std::move(name).value();
    auto enabled = s.truth(1);
    if (!enabled.ok()) return enabled.error();
    r.enabled = *enabled;
    // A stored -1 or 4294967296 does not fit and ends the listing with an error instead of
    // wrapping round.
    auto grace = s.u32(2);
    if (!grace.ok()) return grace.error();
    r.grace_period_s = *grace;
    out.push_back(std::move(r));
  }
}

}  // namespace

Result<std::vector<TriggerRow>> Db::list_triggers() {
  auto s = impl_->prepare("SELECT process_name, enabled, grace_period_s FROM trigger_processes");
  if (!s.ok()) return s.error();
  return read_triggers(*s);
}

Result<std::vector<TriggerRow>> Db::enabled_triggers() {
  auto s = impl_->prepare(
      "SELECT process_name, enabled, grace_period_s FROM trigger_processes WHERE enabled = 1");
  if (!s.ok()) return s.error();
  return read_triggers(*s);
}

Result<std::optional<TriggerRow>> Db::find_trigger(const std::string& process_name) {
  auto s = impl_->prepare(
      "SELECT process_name, enabled, grace_period_s FROM trigger_processes WHERE process_name = "
      "?1");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(process_name));
  auto rows = read_triggers(*s);
  if (!rows.ok()) return rows.error();
  // No matching row is a success with an empty optional; an error means the query or a column read
  // failed.
  if (rows->empty()) return std::optional<TriggerRow>();
  return std::optional<TriggerRow>(std::move(rows->front()));
}

// Folds every failure into 0: a closed database, an unknown name, a value out of range. A caller
// that must tell these from a stored 0 needs find_trigger().
uint32_t Db::grace_period_for(const std::string& process_name) {
  auto s = impl_->prepare("SELECT grace_period_s FROM trigger_processes WHERE process_name = ?1");
  if (!s.ok() || !s->bind_all(process_name).ok()) return 0;
  auto row = s->step();
  if (!row.ok() || !*row) return 0;
  return s->u32(0).value_or(0);
}

// A row the table turns away as a duplicate is skipped without an error, so the stored enabled
// flag and grace period stay as they were. The grace period is widened to int64_t because a
// uint32_t would fit the int64_t and bool overloads of bind() equally well and not compile.
Status Db::add_trigger(const std::string& process_name, uint32_t grace_s) {
  return as_status(run(*impl_,
                       "INSERT OR IGNORE INTO trigger_processes (process_name, enabled, "
                       "grace_period_s, trigger_on_idle) VALUES (?1, ?2, ?3, 1)",
                       process_name, true, static_cast<int64_t>(grace_s)));
}

// Differs from add_trigger() only in storing the row disabled: enabled_triggers() leaves it out
// until set_trigger_enabled() switches it on.
Status Db::add_remote_trigger(const std::string& process_name, uint32_t grace_s) {
  return as_status(run(*impl_,
                       "INSERT OR IGNORE INTO trigger_processes (process_name, enabled, "
                       "grace_period_s, trigger_on_idle) VALUES (?1, ?2, ?3, 1)",
                       process_name, false, static_cast<int64_t>(grace_s)));
}

// Returns the number of rows matched, so 0 means the name is not in the table; setting the value
// it already has still counts.
Result<uint64_t> Db::set_trigger_enabled(const std::string& process_name, bool enabled) {
  return run(*impl_, "UPDATE trigger_processes SET enabled = ?1 WHERE process_name = ?2", enabled,
             process_name);
}

Result<bool> Db::remove_trigger(const std::string& process_name) {
  auto r = run(*impl_, "DELETE FROM trigger_processes WHERE process_name = ?1", process_name);
  if (!r.ok()) return r.error();
  return *r > 0;
}

Status Db::set_grace_all(uint32_t grace_s) {
  VT_TRY(as_status(run(*impl_, "UPDATE trigger_processes SET grace_period_s = ?1",
                       static_cast<int64_t>(grace_s))));
  // Reached only once the rows have been updated. The value is kept as decimal text, so 90 is
  // stored as "90", and an existing key is overwritten.
  return as_status(run(*impl_,
                       "INSERT INTO settings (key, value) VALUES ('user_grace_period_s', ?1) ON "
                       "CONFLICT(key) DO UPDATE SET value = excluded.value",
                       std::to_string(grace_s)));
}

}  // namespace vt
