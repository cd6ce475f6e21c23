// Control requests from the command-line tool, executed inside the engine:
// every request ends with exactly one reply into its slot. A reply whose
// connection has already given up (after its 5 s wait) is dropped; the work
// stays done.
#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/hosts/hosts_blocker.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/session/control_json.h"
#include "agent/session/session_manager.h"
#include "common/hosts_block/hosts_block.h"
#include "common/log.h"
#include "common/validation/validation.h"
#include "common/version.h"
#include "platform/localtime/local_day.h"

namespace vt {
namespace {

constexpr std::string_view kTarget = "vellumtided::session";
constexpr std::string_view kTransportTarget = "vellumtided::transport";
constexpr std::string_view kHostsTarget = "vellumtided::hosts";

// Length of the panic window.
constexpr int64_t PANIC_PAUSE_MS = 10 * 60 * 1000;
// Most audit rows in one reply.
constexpr int64_t AUDIT_REPLY_LIMIT = 100;
// add_blocklist never grows the default blocklist beyond this.
constexpr size_t BLOCKLIST_MAX_DOMAINS = 2048;

// What Db::default_blocklist reports when no default row exists yet: the
// list then counts as empty (and the first add creates the row).
constexpr std::string_view kNoDefaultRow = "Query returned no rows";

IpcResponse db_error(const Error& e) {
  return IpcResponse::error("db error: " + e.message());
}

IpcResponse with_data(nlohmann::json data) {
  IpcResponse r;
  r.success = true;
  r.data = std::move(data);
  return r;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "{}m" for a minute or more, else "{}s" (both truncated toward zero).
std::string grant_length_text(int64_t duration_ms) {
  if (duration_ms >= 60'000) return std::to_string(duration_ms / 60'000) + "m";
  return std::to_string(duration_ms / 1'000) + "s";
}

}  // namespace

// One method per request; each returns the reply.
class ControlRequests {
 public:
  explicit ControlRequests(SessionManager& m) : m_(m) {}

  IpcResponse operator()(const cli_request::Start& r) {
    if (blocking_or_paused()) return IpcResponse::error("session already active");
    if (m_.lid_closed()) {
      return IpcResponse::error("Mac lid is closed — open the lid to start a session");
    }
    if (r.duration_secs && !length_secs_in_bound(*r.duration_secs)) {
      return IpcResponse::error(std::string(LENGTH_TOO_LONG_TEXT));
    }
    m_.start_session(r.duration_secs, r.source);
    return IpcResponse::ok("session started");
  }

  IpcResponse operator()(const cli_request::Stop&) {
    if (std::holds_alternative<session_state::Idle>(m_.state_)) {
      return IpcResponse::error("no active session");
    }
    const bool ends_a_session = blocking_or_paused();
    m_.stop_session(false);
    // The stop must not claim the session's block is gone while it is still
    // in the hosts file (a grace period has no block of its own).
    if (ends_a_session) {
      if (auto unlifted = unlifted_block_reply("the session is stopped")) return *unlifted;
    }
    return IpcResponse::ok("session stopped");
  }

  IpcResponse operator()(const cli_request::Status&) {
    IpcResponse r;
    r.success = true;
    r.status = m_.status();
    return r;
  }

  IpcResponse operator()(const cli_request::Hook& r) {
    log::debug(
        kTarget, "hook event",
        {{"event", r.event}, {"source", r.source}, {"ide_id", r.ide_session_id.value_or("none")}});
    if (r.event == "session-start") {
      // The user switched blocking off, or asked for the panic pause: an IDE
      // opening a session must not bring the block back. Nothing counts
      // toward the cool-down either, so the first start after the pause is
      // carried out.
      bool held_off = false;
      {
        auto db = m_.db_->lock();
        held_off = db->is_disabled() || db->is_panic_active();
      }
      if (held_off) {
        log::debug(kTarget, "SessionStart ignored — blocking disabled or paused by panic",
                   {{"source", r.source}});
        return IpcResponse::ok("ok");
      }
      const SteadyTime now = m_.clock_->steady_now();
      auto last = m_.hook_last_start_.find(r.source);
      if (last != m_.hook_last_start_.end() &&
          std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count() <
              HOOK_START_COOLDOWN_S) {
        log::warn(kTarget, "SessionStart rate-limited — ignoring", {{"source", r.source}});
        return IpcResponse::ok("ok");
      }
      // Counts for the cool-down even when nothing is started below.
      m_.hook_last_start_[r.source] = now;
      // An IDE at work needs no grace period: one that runs ends it, as a
      // manual start does.
      const bool idle_or_grace = std::holds_alternative<session_state::Idle>(m_.state_) ||
                                 std::holds_alternative<session_state::GracePeriod>(m_.state_);
      if (idle_or_grace && !m_.lid_closed()) m_.start_session(std::nullopt, r.source);
      return IpcResponse::ok("ok");
    }
    if (r.event == "session-end") {
      m_.stop_session(true);
      return IpcResponse::ok("ok");
    }
    return IpcResponse::error("unknown hook event: " + r.event);
  }

  IpcResponse operator()(const cli_request::Audit& r) {
    IpcResponse reply;
    reply.success = true;
    reply.audit.emplace();
    Result<std::vector<AuditRow>> rows =
        m_.db_->lock()->audit_since(r.since_ms.value_or(0), AUDIT_REPLY_LIMIT);
    if (rows.ok()) {
      for (auto& row : rows.value()) {
        reply.audit->push_back(AuditEntry{row.timestamp, std::move(row.session_id),
                                          std::move(row.operation), std::move(row.detail)});
      }
    }
    return reply;
  }

  IpcResponse operator()(const cli_request::Pair&) {
    if (!m_.pairing_) return IpcResponse::error("no pairing manager");
    // An offer no phone can redeem would only show a QR code that fails.
    if (m_.pairing_->pairing_port() == 0) {
      return IpcResponse::error("pairing listener is not running — see the agent log");
    }
    IpcResponse reply;
    reply.success = true;
    reply.pairing_offer = pairing_offer_text(m_.pairing_->create_pairing_offer());
    return reply;
  }

  IpcResponse operator()(const cli_request::Pause& r) {
    if (!length_secs_in_bound(r.duration_secs)) {
      return IpcResponse::error(std::string(LENGTH_TOO_LONG_TEXT));
    }
    Status paused = m_.pause_session(r.duration_secs);
    if (!paused.ok()) return IpcResponse::error(paused.error().message());
    const std::string length = std::to_string(r.duration_secs) + "s";
    // The pause must not claim a block is lifted that is still in the file.
    if (auto unlifted = unlifted_block_reply("the session is paused for " + length)) {
      return *unlifted;
    }
    return IpcResponse::ok("session paused for " + length);
  }

  IpcResponse operator()(const cli_request::Disable&) {
    {
      auto db = m_.db_->lock();
      (void)db->set_setting("disabled", "1");
      (void)db->audit("disabled", std::nullopt, std::nullopt);
    }
    log::info(kTarget, "vellumtide disabled");
    const bool ends_a_session = blocking_or_paused();
    if (!std::holds_alternative<session_state::Idle>(m_.state_)) m_.stop_session(false);
    // Disabled all the same; the answer says the session's block is still
    // in the hosts file, as stop's does.
    if (ends_a_session) {
      if (auto unlifted = unlifted_block_reply("the session is stopped, vellumtide is disabled")) {
        return *unlifted;
      }
    }
    return IpcResponse::ok("vellumtide disabled");
  }

  IpcResponse operator()(const cli_request::Enable&) {
    bool was_disabled = false;
    {
      auto db = m_.db_->lock();
      was_disabled = db->is_disabled();
      (void)db->set_setting("disabled", "0");
      (void)db->audit("enabled", std::nullopt, std::nullopt);
    }
    log::info(kTarget, "vellumtide enabled");
    // Trigger processes seen while disabled stay in the watcher's known set
    // and would never be reported again: let the next poll find them. An
    // enable that changes nothing leaves the set alone (a session the user
    // stopped does not come back).
    if (was_disabled && std::holds_alternative<session_state::Idle>(m_.state_)) {
      const size_t cleared = m_.clear_known_processes();
      if (cleared > 0) {
        log::info(kTarget, "clearing watcher known set so running triggers start sessions again",
                  {{"cleared", cleared}});
      }
    }
    return IpcResponse::ok("vellumtide enabled");
  }

  IpcResponse operator()(const cli_request::Panic&) {
    log::warn(kTarget, "PANIC — clearing all blocking immediately");
    const bool ends_a_session = blocking_or_paused();
    if (!std::holds_alternative<session_state::Idle>(m_.state_)) m_.stop_session(false);
    // A block an earlier end could not lift is lifted now rather than at the
    // next Tick (a session ended just above has only now tried).
    if (!ends_a_session) m_.retry_owed_update();
    {
      auto db = m_.db_->lock();
      (void)db->set_panic_until(m_.now_ms() + PANIC_PAUSE_MS);
      (void)db->audit("panic", std::nullopt, "user triggered emergency unblock");
    }
    m_.rearm_after_panic_ = true;
    // Panic must not claim a block is gone that is still in the hosts file.
    // A session whose block never got there (no helper, a failed apply)
    // has nothing to lift, and the answer stays the usual one.
    if (auto unlifted = unlifted_block_reply(
            ends_a_session ? "the session is stopped, vellumtide is paused for 10 minutes"
                           : "vellumtide is paused for 10 minutes")) {
      return *unlifted;
    }
    return IpcResponse::ok("blocking cleared — vellumtide paused for 10 minutes");
  }

  IpcResponse operator()(const cli_request::Whitelist& r) {
    if (!length_ms_in_bound(r.duration_ms)) {
      return IpcResponse::error(std::string(LENGTH_TOO_LONG_TEXT));
    }
    // A grant shorter than a second has run out before the list is sent: it
    // would be answered "allowed" while the hosts file still blocks it.
    if (r.duration_ms < MIN_GRANT_MS) return IpcResponse::error(std::string(GRANT_TOO_SHORT_TEXT));
    // The blocklist is stored trimmed and lower-case and grants are matched
    // against it byte for byte: a grant kept as typed ("Reddit.COM") would
    // unblock nothing.
    const std::string domain = ascii_lower(trim_unicode_whitespace(r.domain));
    // A grant of nothing would answer " allowed for 5m" and unblock nothing.
    if (domain.empty()) return IpcResponse::error("whitelist failed: domain is empty");
    const std::optional<std::string> session = m_.blocking_session_id();
    std::vector<int64_t> grant_expiries;
    {
      auto db = m_.db_->lock();
      Status added = db->add_whitelist(domain, r.duration_ms, r.reason, session);
      if (added.ok()) {
        added = db->audit("whitelist_grant", session,
                          "domain=" + domain + " duration_ms=" + std::to_string(r.duration_ms));
      }
      if (!added.ok()) return IpcResponse::error("whitelist failed: " + added.error().message());
      if (session) grant_expiries = db->active_whitelist_expiries().value_or({});
    }
    const std::string allowed = domain + " allowed for " + grant_length_text(r.duration_ms);
    auto still_blocked = [&](const std::string& cause) {
      if (const std::optional<std::string> hint = mend_by_hand_hint()) {
        // Which names that block holds is not known.
        return IpcResponse::error(allowed + ", but the hosts file may still block it: " + cause +
                                  " — " + *hint);
      }
      return IpcResponse::error(allowed + ", but the hosts file still blocks it: " + cause +
                                " — it is unblocked as soon as the helper accepts");
    };
    if (session) {
      // The granted domain leaves the hosts file now; the list goes back
      // in when the grant runs out (one watch per grant: an expiry the
      // session already watches is not watched again).
      Status applied = m_.apply_block(*session);
      // Checked before the grant's own end is watched: a domain still in
      // the block the helper confirmed means the grant ran out before the
      // apply read the whitelist (the helper took its time).
      const bool lapsed = applied.ok() && still_in_hosts_file(domain);
      m_.watch_grant_expiries(*session, grant_expiries);
      if (lapsed) {
        return IpcResponse::error("whitelist failed: the grant for " + domain +
                                  " ran out before the hosts file could be updated");
      }
      if (!applied.ok() && still_in_hosts_file(domain)) {
        log::warn(kHostsTarget, "hosts: re-apply after a grant failed — will retry",
                  {{"session_id", *session}, {"error", applied.error().message()}});
        return still_blocked(applied.error().message());
      }
    } else if (still_in_hosts_file(domain)) {
      // Paused or idle with a block the helper has not lifted yet: the
      // owed restore unblocks the domain, not this grant.
      return still_blocked(owed_restore_cause());
    }
    return IpcResponse::ok(allowed);
  }

  IpcResponse operator()(const cli_request::ListDevices&) {
    auto rows = m_.db_->lock()->list_devices();
    if (!rows.ok()) return db_error(rows.error());
    return with_data(nlohmann::json(std::move(rows.value())));
  }

  IpcResponse operator()(const cli_request::RemoveDevice& r) {
    // Every device of that name goes, and each one's access with it.
    std::vector<std::string> device_ids;
    {
      auto db = m_.db_->lock();
      auto rows = db->list_devices();
      if (!rows.ok()) return db_error(rows.error());
      for (const auto& row : rows.value()) {
        auto name = row.find("name");
        auto id = row.find("device_id");
        if (name != row.end() && name->is_string() && *name == r.name && id != row.end() &&
            id->is_string()) {
          device_ids.push_back(id->get<std::string>());
        }
      }
      auto removed = db->remove_device_by_name(r.name);
      if (!removed.ok()) return db_error(removed.error());
      if (!removed.value()) return IpcResponse::error("no device named '" + r.name + "'");
    }

    std::optional<std::string> revocation_error;
    for (const auto& device_id : device_ids) {
      Result<bool> revoked = m_.pairing_ ? m_.pairing_->remove_peer_cert(device_id)
                                         : Result<bool>(Error("no pairing manager"));
      if (!revoked.ok()) {
        log::error(kTarget, "cert revocation failed — device may still be able to connect",
                   {{"device_id", device_id}, {"error", revoked.error().message()}});
        if (!revocation_error) revocation_error = revoked.error().message();
      } else if (revoked.value()) {
        log::info(kTarget, "peer cert revoked", {{"device_id", device_id}});
      } else {
        log::warn(kTarget, "no pinned cert found to revoke", {{"device_id", device_id}});
      }
      if (m_.transport_) m_.transport_->drop_connection(device_id);
      log::info(kTransportTarget, "transport: mTLS connection deregistered",
                {{"device_id", device_id}});
      m_.device_delivery_.erase(device_id);
    }
    (void)m_.db_->lock()->audit("device_removed", std::nullopt, r.name);

    if (revocation_error) {
      return IpcResponse::error(r.name +
                                " removed, but revoking its access failed: " + *revocation_error);
    }
    return IpcResponse::ok(r.name + " removed and access revoked");
  }

  IpcResponse operator()(const cli_request::RenameDevice& r) {
    auto changed = m_.db_->lock()->rename_device(r.id, r.new_name);
    if (!changed.ok()) return db_error(changed.error());
    if (!changed.value()) return IpcResponse::error("no device with id '" + r.id + "'");
    return IpcResponse::ok("device renamed to '" + r.new_name + "'");
  }

  IpcResponse operator()(const cli_request::ListSessions& r) {
    const int64_t since = r.today_only ? localtime::start_of_local_day_ms(m_.now_ms()) : 0;
    auto rows = m_.db_->lock()->sessions_since(since);
    if (!rows.ok()) return db_error(rows.error());
    return with_data(session_rows_json(rows.value()));
  }

  IpcResponse operator()(const cli_request::ExportSessions&) {
    auto rows = m_.db_->lock()->sessions_since(0);
    if (!rows.ok()) return db_error(rows.error());
    return with_data(session_rows_json(rows.value()));
  }

  IpcResponse operator()(const cli_request::ListTriggers&) {
    auto rows = m_.db_->lock()->list_triggers();
    if (!rows.ok()) return db_error(rows.error());
    return with_data(trigger_rows_json(rows.value()));
  }

  IpcResponse operator()(const cli_request::AddTrigger& r) {
    const std::string name = ascii_lower(trim_unicode_whitespace(r.process));
    if (name.empty()) return IpcResponse::error("trigger name is empty");
    if (is_generic_process(name)) {
      return IpcResponse::error("'" + name + "' is a system process and can't be a trigger");
    }
    {
      auto db = m_.db_->lock();
      // An existing row stays as it is (a trigger the user disabled is not
      // switched back on, its grace is not changed): say so, rather than
      // report an add that did not happen.
      auto existing = db->find_trigger(name);
      if (!existing.ok()) return db_error(existing.error());
      if (*existing) {
        return IpcResponse::ok("trigger '" + name + "' already exists (grace " +
                               std::to_string((*existing)->grace_period_s) + "s, " +
                               ((*existing)->enabled ? "enabled" : "disabled") + ") — unchanged");
      }
      Status added = db->add_trigger(name, r.grace_s);
      if (!added.ok()) return db_error(added.error());
    }
    return IpcResponse::ok("trigger '" + name + "' added (grace " + std::to_string(r.grace_s) +
                           "s)");
  }

  IpcResponse operator()(const cli_request::RemoveTrigger& r) {
    auto removed = m_.db_->lock()->remove_trigger(r.process);
    if (!removed.ok()) return db_error(removed.error());
    if (!removed.value()) return IpcResponse::error("no trigger named '" + r.process + "'");
    return IpcResponse::ok("trigger '" + r.process + "' removed");
  }

  IpcResponse operator()(const cli_request::ListBlocklist&) {
    const std::optional<std::string> session = m_.blocking_session_id();
    std::vector<std::string> list;
    std::vector<std::string> whitelist;
    {
      auto db = m_.db_->lock();
      list = db->default_blocklist().value_or({});
      if (session) whitelist = db->active_whitelist().value_or({});
    }
    // The status column tells what the hosts file holds, as the helper
    // confirmed it, not what the lists ask for; outside a session too, while
    // a block the helper has not lifted yet is still there.
    const std::optional<HostsBlock> in_force = m_.hosts_->block_in_force();
    nlohmann::json data = nlohmann::json::object();
    data["domains"] = blocklist_entries_json(
        list, session, whitelist, in_force ? in_force->domains : std::vector<std::string>{});
    data["session_active"] = session.has_value();
    data["mac_blocked"] = m_.hosts_->hosts_file_blocks();
    if (in_force && in_force->misplaced) {
      // Which entries it blocks is unknown; the tool says so instead.
      data["misplaced_block"] = {{"error", in_force->misplaced->error},
                                 {"hosts_file", in_force->misplaced->hosts_file}};
    }
    return with_data(std::move(data));
  }

  IpcResponse operator()(const cli_request::AddBlocklist& r) {
    auto valid = validate_domain(r.domain);
    if (!valid.ok()) return IpcResponse::error("invalid domain: " + valid.error().message());
    const std::string& d = valid.value();
    const std::optional<std::string> session = m_.blocking_session_id();
    {
      auto db = m_.db_->lock();
      auto stored = db->default_blocklist();
      std::vector<std::string> list;
      if (stored.ok()) {
        list = std::move(stored.value());
      } else if (stored.error().message() != kNoDefaultRow) {
        // An unreadable stored list is never replaced by a shorter one.
        return db_error(stored.error());
      }
      if (std::find(list.begin(), list.end(), d) != list.end()) {
        return IpcResponse::error("'" + d + "' is already blocked");
      }
      if (list.size() >= BLOCKLIST_MAX_DOMAINS) {
        return IpcResponse::error("blocklist is at the 2048-domain cap (CLAUDE.md)");
      }
      list.push_back(d);
      Status written = db->set_default_blocklist(list);
      if (!written.ok()) return db_error(written.error());
    }
    if (session) {
      Status applied = m_.apply_block(*session);
      if (!applied.ok()) {
        log::error(kTarget, "re-apply after add failed",
                   {{"domain", d}, {"error", applied.error().message()}});
      }
    }
    return IpcResponse::ok("'" + d + "' added to blocklist");
  }

  IpcResponse operator()(const cli_request::RemoveBlocklist& r) {
    std::string_view trimmed = trim_unicode_whitespace(r.domain);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    const std::string d = ascii_lower(trimmed);
    const std::optional<std::string> session = m_.blocking_session_id();
    size_t n = 0;
    {
      auto db = m_.db_->lock();
      std::vector<std::string> list = db->default_blocklist().value_or({});
      const auto kept = std::remove(list.begin(), list.end(), d);
      n = static_cast<size_t>(list.end() - kept);
      list.erase(kept, list.end());
      if (n == 0) return IpcResponse::error("'" + d + "' is not in the blocklist");
      Status written = db->set_default_blocklist(list);
      if (!written.ok()) return db_error(written.error());
    }
    if (session) {
      Status applied = m_.apply_block(*session);
      if (!applied.ok()) {
        log::error(kTarget, "re-apply after remove failed",
                   {{"domain", d}, {"error", applied.error().message()}});
      }
    }
    return IpcResponse::ok("'" + d + "' removed from blocklist (" + std::to_string(n) + " entr" +
                           (n == 1 ? "y" : "ies") + ")");
  }

  IpcResponse operator()(const cli_request::ReportErrors&) {
    auto rows = m_.db_->lock()->error_summary();
    if (!rows.ok()) return db_error(rows.error());
    return with_data(nlohmann::json(std::move(rows.value())));
  }

  IpcResponse operator()(const cli_request::GetVersion&) {
    return with_data({{"agent", std::string(AGENT_VERSION)}});
  }

  IpcResponse operator()(const cli_request::ProvisionRelaySecret& r) {
    // Storing nothing would wipe the secret: the next start would make a new
    // one while the paired phones keep the old.
    if (r.value.empty()) return IpcResponse::error("relay secret is empty");
    const std::vector<uint8_t> bytes(r.value.begin(), r.value.end());
    Status mirrored = m_.keychain_.set ? m_.keychain_.set(bytes) : Status(Error("no keychain"));
    if (!mirrored.ok()) {
      return IpcResponse::error("keychain write failed: " + mirrored.error().message());
    }
    // The database copy is the one the next start reads first, so it must
    // change too, or a restart would bring the old secret back.
    {
      auto db = m_.db_->lock_even_if_poisoned();
      if (db.poisoned()) return db_error(db_poisoned_error(std::move(db)));
      Status stored = db->kv_put(RELAY_SECRET_KV_KEY, bytes);
      if (!stored.ok()) return db_error(stored.error());
    }
    m_.relay_secret_ = r.value;
    m_.device_delivery_.clear();
    return IpcResponse::ok("relay secret stored in data-protection keychain");
  }

 private:
  // Why the block in the hosts file is still there, while its restore is
  // owed; none when the file holds no block or nothing is owed.
  std::optional<std::string> unlifted_block_cause() const {
    const std::optional<OwedHostsUpdate> owed = m_.hosts_->owed_update();
    if (!owed || owed->kind != OwedHostsUpdate::Kind::Restore) return std::nullopt;
    if (!m_.hosts_->hosts_file_blocks()) return std::nullopt;
    return owed_restore_cause();
  }

  // The helper's error of the owed restore (none yet: the start-up restore
  // has not been answered).
  std::string owed_restore_cause() const {
    const std::optional<OwedHostsUpdate> owed = m_.hosts_->owed_update();
    if (!owed || owed->error.empty()) return "the helper did not answer";
    return owed->error;
  }

  // True when the block the helper last confirmed holds `domain`, or may
  // hold it (its markers are out of place, its names unknown).
  bool still_in_hosts_file(const std::string& domain) const {
    const std::optional<HostsBlock> in_force = m_.hosts_->block_in_force();
    if (!in_force) return false;
    if (in_force->misplaced) return true;
    return std::find(in_force->domains.begin(), in_force->domains.end(), domain) !=
           in_force->domains.end();
  }

  // How to lift a block whose markers are out of place: the helper refuses
  // to touch it, so only the user can; none for any other block.
  std::optional<std::string> mend_by_hand_hint() const {
    const std::optional<HostsBlock> in_force = m_.hosts_->block_in_force();
    if (!in_force || !in_force->misplaced) return std::nullopt;
    return "remove the lines from `" + std::string(hosts_block::kBeginMarker) + "` on in " +
           in_force->misplaced->hosts_file + " by hand";
  }

  // The error reply of a request that was to lift the block, while the
  // block is still in the hosts file: why, what the request did all the
  // same (`done`), and how the block goes. None when the block is gone.
  std::optional<IpcResponse> unlifted_block_reply(const std::string& done) const {
    const std::optional<std::string> cause = unlifted_block_cause();
    if (!cause) return std::nullopt;
    return IpcResponse::error("the block could not be lifted yet: " + *cause + " — " + done +
                              how_the_block_goes());
  }

  // The end of an answer that says a block is still in the file: when it
  // goes.
  std::string how_the_block_goes() const {
    if (const std::optional<std::string> hint = mend_by_hand_hint()) return "; " + *hint;
    return ", and the block is lifted as soon as the helper accepts";
  }

  bool blocking_or_paused() const {
    return std::holds_alternative<session_state::BlockingActive>(m_.state_) ||
           std::holds_alternative<session_state::Paused>(m_.state_);
  }

  SessionManager& m_;
};

void SessionManager::handle_cli_request(CliRequest request, OneShot<IpcResponse>::Sender reply) {
  IpcResponse response = std::visit(ControlRequests(*this), request);
  // The connection may have stopped waiting; the work is done either way.
  (void)reply.send(std::move(response));
}

}  // namespace vt
