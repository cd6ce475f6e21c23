/*
 * Wraps a SQLite connection and its prepared statements. Db::Impl::prepare() takes a statement out
 * of the cache or compiles a new one; the Stmt then binds, steps and reads columns, and its
 * destructor hands the statement back. A Stmt points at its Db::Impl and must end before it.
 * Errors take their text from the connection, so they have to be built before another SQLite call
 * replaces the message.
 */
#include "agent/db/sqlite_stmt.h"

#include <limits>

#include "common/log.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::db";
constexpr const char* kClosed = "database is closed";

}  // namespace

Db::Impl::~Impl() {
  Status closed = close();
  if (!closed.ok()) {
    log::warn(kTarget, "closing the database failed", {{"error", closed.error().chain()}});
  }
  // Still open only when SQLite refused to close (a statement outside the
  // cache): it then closes as soon as that statement is finalized.
  if (conn) sqlite3_close_v2(conn);
}

// Closing twice is harmless. A failed checkpoint does not stop the close and is returned only if
// the close itself succeeds. If the close fails, conn stays set and the call can be made again.
Status Db::Impl::close() {
  if (!conn) return ok_status();
  // Written back here rather than left to the close, which keeps quiet
  // when it cannot do it.
  Status checkpointed = ok_status();
  // TRUNCATE mode also cuts the write-ahead log to zero length once its content is in the database
  // file.
  if (sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    checkpointed = last_error().context("writing the log back into the database file");
  }
  // A statement left unfinalized would keep the connection open.
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  cache.clear();
  if (sqlite3_close(conn) != SQLITE_OK) return last_error().context("closing the database");
  conn = nullptr;
  return checkpointed;
}

Result<Stmt> Db::Impl::prepare(const char* sql) {
  if (!conn) return Error(kClosed);
  // A hit leaves the cache while in use, so two overlapping uses of the same SQL get separate
  // statements and cannot disturb each other's rows or bindings.
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == sql) {
      Stmt s(this, std::move(it->first), it->second);
      cache.erase(it);
      return s;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    // A failed prepare leaves stmt null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    return last_error();
  }
  return Stmt(this, sql, stmt);
}

Status Db::Impl::exec(const char* sql) {
  if (!conn) return Error(kClosed);
  char* msg = nullptr;
  if (sqlite3_exec(conn, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The text is used before it is freed. The connection's own message stands in when SQLite
    // supplied none, and freeing null is harmless.
    Error e(msg ? msg : sqlite3_errmsg(conn));
    sqlite3_free(msg);
    return e;
  }
  return ok_status();
}

void Db::Impl::give_back(std::string sql, sqlite3_stmt* stmt) {
  // The same SQL can be listed twice after overlapping uses; each entry counts towards the
  // capacity.
  cache.emplace_front(std::move(sql), stmt);
  while (cache.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache.back().second);
    cache.pop_back();
  }
}

Stmt::~Stmt() {
  // Null after a move: the new owner returns the statement.
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // A reset alone keeps the bound values, which the next borrower would inherit for any parameter
  // it did not bind.
  sqlite3_clear_bindings(stmt_);
  db_->give_back(std::move(sql_), stmt_);
}

namespace {
Status bound(Db::Impl* db, int rc) {
  if (rc != SQLITE_OK) return db->last_error();
  return ok_status();
}
}  // namespace

Status Stmt::bind(int index, int64_t v) {
  return bound(db_, sqlite3_bind_int64(stmt_, index, v));
}

// SQLite takes its own copy (SQLITE_TRANSIENT), so the argument may go away before the step. The
// length is passed explicitly, so text with a NUL inside is bound whole.
Status Stmt::bind(int index, const std::string& v) {
  return bound(
      db_, sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}

Status Stmt::bind(int index, const std::optional<std::string>& v) {
  if (!v) return bound(db_, sqlite3_bind_null(stmt_, index));
  return bind(index, *v);
}

Status Stmt::bind(int index, const Bytes& v) {
  // An empty byte string is a zero-length BLOB, not NULL.
  static const uint8_t kEmpty = 0;
  // An empty container's data() may be null, and SQLite binds a null pointer as NULL; a real
  // address with length 0 avoids that.
  const void* data = v.empty() ? &kEmpty : v.data();
  return bound(db_,
               sqlite3_bind_blob(stmt_, index, data, static_cast<int>(v.size()), SQLITE_TRANSIENT));
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->last_error();
}

// The count is that of the connection's latest INSERT, UPDATE or DELETE, so it means something
// only when this statement is one of those. Rows it yields are discarded.
Result<uint64_t> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return r.error();
    if (!*r) break;
  }
  return static_cast<uint64_t>(sqlite3_changes64(db_->conn));
}

Error Stmt::type_error(int col) const {
  const char* type = "Null";
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      type = "Integer";
      break;
    case SQLITE_FLOAT:
      type = "Real";
      break;
    case SQLITE_TEXT:
      type = "Text";
      break;
    case SQLITE_BLOB:
      type = "Blob";
      break;
    default:
      break;
  }
  const char* name = sqlite3_column_name(stmt_, col);
  return Error(std::string("Invalid column type ") + type + " at index: " + std::to_string(col) +
               ", name: " + (name ? name : "?"));
}

Result<std::string> Stmt::text(int col) const {
  // Checked before the read, because sqlite3_column_text() would convert a number or blob to text.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col);
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::optional<std::string>> Stmt::optional_text(int col) const {
  // Only NULL reads as absent; another wrong type is still an error.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t.ok()) return t.error();
  return std::optional<std::string>(std::move(t).value());
}

Result<int64_t> Stmt::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col);
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<int64_t>> Stmt::optional_integer(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = integer(col);
  if (!v.ok()) return v.error();
  return std::optional<int64_t>(*v);
}

Result<bool> Stmt::truth(int col) const {
  auto v = integer(col);
  if (!v.ok()) return v.error();
  return *v != 0;
}

Result<uint32_t> Stmt::u32(int col) const {
  auto v = integer(col);
  if (!v.ok()) return v.error();
  // 4294967295 passes; 4294967296 and -1 are errors.
  if (*v < 0 || *v > std::numeric_limits<uint32_t>::max()) {
    return Error("Integer " + std::to_string(*v) + " out of range at index " + std::to_string(col));
  }
  return static_cast<uint32_t>(*v);
}

Result<Bytes> Stmt::blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return type_error(col);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a zero-length BLOB, which is a valid empty value.
  if (!p || n <= 0) return Bytes{};
  return Bytes(p, p + n);
}

}  // namespace vt
