// Internals of Db shared by its .cc files: the connection with its cache of
// prepared statements, a borrowed statement, binding and strict column reads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/db/db.h"
#include "common/clock.h"
#include "common/error.h"

namespace vt {

class Stmt;

struct Db::Impl {
  ~Impl();

  sqlite3* conn = nullptr;  // null once closed
  std::shared_ptr<const Clock> clock;
  // Idle prepared statements, most recently used first; a statement in use
  // is out of the list and comes back when its Stmt ends.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;

  int64_t now_ms() const { return clock->now_unix_ms(); }
  Error last_error() const { return Error(sqlite3_errmsg(conn)); }

  // See Db::close().
  Status close();

  // A prepared statement for `sql`, from the cache when it is there.
  Result<Stmt> prepare(const char* sql);
  // Runs a batch of statements (no parameters, results ignored).
  Status exec(const char* sql);
  // Puts a statement back at the front, finalizing the least recently used
  // beyond the cache's capacity.
  void give_back(std::string sql, sqlite3_stmt* stmt);
};

// One prepared statement borrowed from the cache; reset and returned on
// destruction.
class Stmt {
 public:
  Stmt(Db::Impl* db, std::string sql, sqlite3_stmt* stmt)
      : db_(db), sql_(std::move(sql)), stmt_(stmt) {}
  Stmt(Stmt&& o) noexcept
      : db_(o.db_), sql_(std::move(o.sql_)), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binding by position (1-based). Optional values bind NULL when absent.
  Status bind(int index, int64_t v);
  Status bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Status bind(int index, const std::string& v);
  Status bind(int index, const std::optional<std::string>& v);
  Status bind(int index, const Bytes& v);
  // Would silently bind as a truth value.
  Status bind(int index, const char* v) = delete;

  // Binds every argument in order, from ?1.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status st;
    ((st.ok() ? (st = bind(++index, args), 0) : 0), ...);
    return st;
  }

  // One step: true when a row is ready, false when done, or the error.
  Result<bool> step();
  // Steps to the end (for statements without rows); returns rows changed.
  Result<uint64_t> run();

  // Column reads of the current row. A value of another storage class than
  // the one asked for is a conversion error, never a silent 0 or "".
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  Result<int64_t> integer(int col) const;
  Result<std::optional<int64_t>> optional_integer(int col) const;
  Result<bool> truth(int col) const;
  Result<uint32_t> u32(int col) const;
  Result<Bytes> blob(int col) const;

 private:
  Error type_error(int col) const;

  Db::Impl* db_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

// Runs one statement without result rows; returns rows changed.
template <typename... Args>
Result<uint64_t> run(Db::Impl& db, const char* sql, const Args&... args) {
  auto s = db.prepare(sql);
  if (!s.ok()) return s.error();
  if (Status b = s->bind_all(args...); !b.ok()) return b.error();
  return s->run();
}

inline Status as_status(const Result<uint64_t>& r) {
  if (!r.ok()) return r.error();
  return ok_status();
}

}  // namespace vt
