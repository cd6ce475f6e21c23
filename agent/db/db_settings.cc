// Settings and the key/value store.
#include <string_view>
#include <utility>

#include "agent/db/db.h"
#include "agent/db/sqlite_stmt.h"
#include "common/decimal.h"

namespace vt {

// A missing key and a failed prepare, bind, step or read all come back as nullopt, so callers
// cannot tell an absent setting from a database error; kv_get keeps the two apart.
std::optional<std::string> Db::get_setting(const std::string& key) {
  auto s = impl_->prepare("SELECT value FROM settings WHERE key = ?1");
  if (!s.ok() || !s->bind_all(key).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto v = s->text(0);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

Status Db::set_setting(const std::string& key, const std::string& value) {
  return as_status(
      run(*impl_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value));
}

bool Db::is_disabled() {
  // Just the exact text "1" counts. A missing row or a failed read gives nullopt, which compares
  // unequal, so the answer is false.
  return get_setting("disabled") == std::optional<std::string>("1");
}

bool Db::is_panic_active() {
  const auto v = get_setting("panic_until");
  // Missing or unparsable text becomes 0, a deadline long past. The comparison below is strict, so
  // a deadline equal to the current millisecond is already over.
  const int64_t until = v ? parse_i64_decimal(*v).value_or(0) : 0;
  return impl_->now_ms() < until;
}

Status Db::set_panic_until(int64_t ms) {
  return set_setting("panic_until", std::to_string(ms));
}

Result<std::optional<Bytes>> Db::kv_get(const std::string& key) {
  auto s = impl_->prepare("SELECT value FROM kv_store WHERE key = ?1");
  if (!s.ok()) return s.error();
  VT_TRY(s->bind_all(key));
  auto row = s->step();
  if (!row.ok()) return row.error();
  // No row is a success holding an empty optional, not an error.
  if (!*row) return std::optional<Bytes>();
  auto v = s->blob(0);
  if (!v.ok()) return v.error();
  return std::optional<Bytes>(std::move(v).value());
}

Status Db::kv_put(const std::string& key, const Bytes& value) {
  return as_status(run(*impl_,
                       "INSERT INTO kv_store (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO "
                       "UPDATE SET value = excluded.value",
                       key, value));
}

}  // namespace vt
