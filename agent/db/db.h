// The agent's state database: one SQLite connection (WAL, foreign keys on,
// up to 16 cached prepared statements). Every statement the agent runs is one
// method here; no other code writes SQL. Methods take no lock themselves:
// callers reach the Db through a held SharedDb lock (agent/db/shared_db.h).
//
// Failures are errors whose message is SQLite's own text (or the JSON
// reader's), with no added context. "now" is read from the Db's clock inside
// each method, as Unix milliseconds (UTC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace vt {

// Planned length assumed for a session whose duration_ms is NULL.
inline constexpr int64_t kMaxSessionMs = 14'400'000;

// Prepared statements kept per connection.
inline constexpr size_t kStatementCacheCapacity = 16;

using Bytes = std::vector<uint8_t>;

struct SessionRow {
  std::string session_id;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;  // absent while the session is open
  std::string trigger_source;
  bool was_completed = false;
  bool mac_blocked = false;
  bool ios_blocked = false;

  // {"ended_at", "ios_blocked", "mac_blocked", "session_id", "started_at",
  //  "trigger_source", "was_completed"}; ended_at null while open, the three
  // flags as booleans. Keys come out sorted.
  nlohmann::json to_json() const;

  bool operator==(const SessionRow&) const = default;
};

struct AuditRow {
  int64_t timestamp = 0;
  std::optional<std::string> session_id;
  std::string operation;
  std::optional<std::string> detail;

  bool operator==(const AuditRow&) const = default;
};

struct TriggerRow {
  std::string process_name;
  bool enabled = false;
  uint32_t grace_period_s = 0;

  bool operator==(const TriggerRow&) const = default;
};

// {"device_id": string, "last_seen_at": integer or null, "name": string,
//  "paired_at": integer} (nlohmann::json keeps keys sorted).
using DeviceRow = nlohmann::json;
// {"count": integer, "event": string, "last_seen": integer,
//  "source": string or null}.
using ErrorSummaryRow = nlohmann::json;

class Db {
 public:
  // Opens or creates the database at `path`: creates the parent directory
  // chain, applies the pragmas, creates the schema, runs the migration and
  // inserts the missing seed rows. The file (and its -wal and -shm) end with
  // mode 0600. `clock` defaults to the system clock; tests pass their own.
  static Result<Db> open(const std::string& path, std::shared_ptr<const Clock> clock = nullptr);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // --- sessions ---------------------------------------------------------
  // A duplicate session_id fails on the primary key.
  Status insert_session(const std::string& session_id, int64_t started_at,
                        const std::string& trigger_source, int64_t duration_ms, bool mac_blocked,
                        bool ios_blocked);
  // ended_at = min(now, started_at + planned length); no matching row is
  // not an error.
  Status end_session(const std::string& session_id, bool completed);
  Result<std::optional<SessionRow>> get_session(const std::string& session_id);
  // Newest first.
  Result<std::vector<SessionRow>> recent_sessions(int64_t limit);
  // Newest first, no limit; an absent `since` means 0.
  Result<std::vector<SessionRow>> sessions_since(std::optional<int64_t> since);
  Status set_mac_blocked(const std::string& session_id, bool flag);
  Status set_ios_blocked(const std::string& session_id, bool flag);
  Status set_trigger_source(const std::string& session_id, const std::string& source);
  // Closes every open session at min(now, planned end), not completed;
  // returns the number of rows changed.
  Result<uint64_t> close_orphan_sessions();
  // The session_id of the newest session row (latest started_at), none
  // when the table is empty. Start-up names it in the restore that lifts
  // whatever block a previous run left.
  Result<std::optional<std::string>> newest_session_id();
  // Shortens closed sessions recorded longer than their planned length;
  // returns the number of rows changed.
  Result<uint64_t> clamp_historical_durations();

  // --- audit trail ------------------------------------------------------
  Status audit(const std::string& operation, const std::optional<std::string>& session_id,
               const std::optional<std::string>& detail);
  // Newest first.
  Result<std::vector<AuditRow>> audit_since(int64_t since, int64_t limit);

  // --- settings ---------------------------------------------------------
  // None when missing and on any error.
  std::optional<std::string> get_setting(const std::string& key);
  Status set_setting(const std::string& key, const std::string& value);
  // True only when `disabled` is exactly "1"; never fails.
  bool is_disabled();
  // True while now < panic_until (a signed decimal; anything else counts
  // as 0); never fails.
  bool is_panic_active();
  Status set_panic_until(int64_t ms);

  // --- trigger processes ------------------------------------------------
  Result<std::vector<TriggerRow>> list_triggers();
  Result<std::vector<TriggerRow>> enabled_triggers();
  // 0 when no row matches, the value is NULL or out of range, or on error.
  uint32_t grace_period_for(const std::string& process_name);
  // The row of that name, or none.
  Result<std::optional<TriggerRow>> find_trigger(const std::string& process_name);
  // Inserts an enabled trigger; an existing row of that name stays as it is.
  Status add_trigger(const std::string& process_name, uint32_t grace_s);
  // Inserts a disabled trigger from the remote trigger list; an existing row
  // of that name stays as it is.
  Status add_remote_trigger(const std::string& process_name, uint32_t grace_s);
  // Rows changed (0: no such trigger).
  Result<uint64_t> set_trigger_enabled(const std::string& process_name, bool enabled);
  // True when a row was deleted.
  Result<bool> remove_trigger(const std::string& process_name);
  // Sets every trigger's grace period, then the user_grace_period_s setting
  // (skipped when the first statement failed).
  Status set_grace_all(uint32_t grace_s);

  // --- paired devices ---------------------------------------------------
  // Insert, or update name, public_key and last_seen_at of a known device
  // (which keeps its paired_at).
  Status upsert_paired_device(const std::string& device_id, const std::string& name,
                              const Bytes& public_key);
  // Newest pairing first.
  Result<std::vector<DeviceRow>> list_devices();
  // True when a row changed.
  Result<bool> rename_device(const std::string& device_id, const std::string& new_name);
  // The first matching device; none when none matches and on any error.
  std::optional<std::string> device_id_by_name(const std::string& name);
  // Deletes every device of that name; true when at least one was deleted.
  Result<bool> remove_device_by_name(const std::string& name);

  // --- whitelist and blocklist ------------------------------------------
  // granted_at = now, expires_at = now + duration_ms (saturating).
  Status add_whitelist(const std::string& domain, int64_t duration_ms,
                       const std::optional<std::string>& reason,
                       const std::optional<std::string>& session_id);
  // Domains of unexpired grants in storage order (repeats kept).
  Result<std::vector<std::string>> active_whitelist();
  // expires_at (Unix ms) of every unexpired grant, in storage order; the
  // engine re-applies the blocklist when each runs out.
  Result<std::vector<int64_t>> active_whitelist_expiries();
  // The default row's JSON array of strings; an error when there is no
  // default row or the text is not such an array.
  Result<std::vector<std::string>> default_blocklist();
  // Writes the list as compact JSON into the default row, inserting a row
  // "social" when there is none.
  Status set_default_blocklist(const std::vector<std::string>& domains);

  // --- error summary ----------------------------------------------------
  // At most 50 rows, most recent first.
  Result<std::vector<ErrorSummaryRow>> error_summary();

  // --- key/value store --------------------------------------------------
  // None when the key was never written; an error when the stored value is
  // not a BLOB.
  Result<std::optional<Bytes>> kv_get(const std::string& key);
  Status kv_put(const std::string& key, const Bytes& value);

  // --- closing ----------------------------------------------------------
  // Writes the write-ahead log back into the database file and closes the
  // connection (SQLite then removes the -wal file), so that the file alone
  // holds everything. Every later call fails with "database is closed";
  // closing again does nothing. The destructor closes too, saying at WARN
  // when it cannot. An error when the log could not be written back (another
  // process reading the file holds it; the connection is closed all the
  // same and the next open replays the log, so nothing is lost), or when
  // SQLite refused to close (the connection stays open).
  Status close();

  // Tests: how many prepared statements the cache holds now.
  size_t cached_statement_count() const;

  struct Impl;

 private:
  explicit Db(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt
