/*
 * Has a session's blocklist put into or taken out of the hosts file by a helper reached over a
 * helper_link connection, and keeps a ledger of what the helper confirmed and what is still owed.
 * A request goes to the blocking pool, takes order_mu_, makes the round trip through HelperClient
 * and records the outcome under ledger_mu_. order_mu_ is held across the round trip so that the
 * ledger follows the order of sending; ledger_mu_ is held only briefly, so its readers do not wait
 * for the helper. Where both are needed, order_mu_ comes first.
 */
#include "agent/hosts/hosts_blocker.h"

#include <algorithm>
#include <exception>
#include <future>

#include "common/hosts_block/hosts_block.h"
#include "common/log.h"
#include "platform/helper_link/connection.h"
#include "platform/helper_link/message.h"
#include "platform/hosts_file/hosts_file.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided::hosts";

// Longest delay an expiry task waits; a grant can be longer only through a
// bad input, and the timer must not overflow.
constexpr std::chrono::milliseconds kMaxExpiryDelay = std::chrono::hours(24 * 366 * 10);

// Runs one helper call the way a call on the blocking pool reports back: a
// call that could not complete (it threw) is a failed join, with its cause.
// A poisoned lock is not a helper failure: it stays fatal to the caller.
Status run_blocking(const std::function<Status()>& call) {
  try {
    return call();
  } catch (const PoisonedLock&) {
    // Must stand before the broader handlers, which would turn the exception into an ordinary
    // error.
    throw;
  } catch (const std::exception& e) {
    return Error(std::string("joining the blocking helper task failed: ") + e.what());
  } catch (...) {
    return Error("joining the blocking helper task failed: unknown failure");
  }
}

// Why the helper refused, in its own words when it gave any.
std::string refusal_reason(const helper_link::Dictionary& reply) {
  return reply.get_string("error").value_or("helper returned ok=false with no error string");
}

}  // namespace

// --- HelperClient ---------------------------------------------------------

HelperClient::HelperClient(std::string service_name) : service_name_(std::move(service_name)) {}

HelperClient::~HelperClient() {
  // Takes the lock even when poisoned, since an exception leaving a destructor would end the
  // process.
  auto guard = connection_.lock_even_if_poisoned();
  if (*guard) (*guard)->cancel();
}

// The connection is made on first use and then shared by later calls. Holding the lock while
// creating it keeps two callers from making one each. A failed creation stores nothing, so the
// next call tries again.
Result<std::shared_ptr<helper_link::Connection>> HelperClient::connect() {
  auto guard = connection_.lock();
  if (*guard) return *guard;
  std::shared_ptr<helper_link::Connection> created =
      helper_link::Connection::create_privileged(service_name_);
  if (!created) return Error("xpc_connection_create_mach_service returned null");
  *guard = created;
  return created;
}

Status HelperClient::apply_blocklist(const std::string& session_id,
                                     const std::vector<std::string>& domains) {
  Result<std::shared_ptr<helper_link::Connection>> connection = connect_noting_failure();
  if (!connection.ok()) return connection.error();
  helper_link::Dictionary message;
  message.set_string("cmd", "applyBlocklist");
  message.set_string("session_id", session_id);
  helper_link::StringArray array;
  array.reserve(domains.size());
  for (const std::string& domain : domains) {
    // One domain with a NUL inside refuses the whole list before anything is sent, and the last
    // noted contact stays as it was.
    if (domain.find('\0') != std::string::npos) return Error("nul in domain");
    array.push_back(domain);
  }
  message.set_string_array("domains", std::move(array));
  return send(**connection, message);
}

Status HelperClient::restore(const std::string& session_id) {
  Result<std::shared_ptr<helper_link::Connection>> connection = connect_noting_failure();
  if (!connection.ok()) return connection.error();
  helper_link::Dictionary message;
  message.set_string("cmd", "restore");
  message.set_string("session_id", session_id);
  return send(**connection, message);
}

// A connection that could not be made counts as the helper not answering, so last_contact()
// reports it like a failed round trip.
Result<std::shared_ptr<helper_link::Connection>> HelperClient::connect_noting_failure() {
  Result<std::shared_ptr<helper_link::Connection>> connection = connect();
  if (!connection.ok()) note_contact({HelperContact::Kind::NoAnswer, connection.error().message()});
  return connection;
}

// One reply feeds both the contact note and the returned status. When the link refused the request
// locally there is no contact to note, and the previous one is kept.
Status HelperClient::send(helper_link::Connection& connection,
                          const helper_link::Dictionary& message) {
  const helper_link::Object reply = connection.send_with_reply_sync(message);
  if (std::optional<HelperContact> contact = helper_contact_of(reply)) note_contact(*contact);
  return helper_check_reply(reply);
}

void HelperClient::note_contact(HelperContact contact) {
  std::lock_guard<std::mutex> g(contact_mu_);
  contact_ = std::move(contact);
}

std::optional<HelperContact> HelperClient::last_contact() const {
  std::lock_guard<std::mutex> g(contact_mu_);
  return contact_;
}

Status helper_check_reply(const helper_link::Object& reply) {
  const helper_link::Dictionary* dict = reply.as_dictionary();
  if (dict == nullptr) {
    const std::string reason = reply.error_description();
    // A request the link refused before sending says why; a helper that is
    // missing or went away reads as the system reports it, with the link's
    // reason beneath.
    if (helper_link::is_local_refusal(reason)) return Error(reason);
    return Error(reason).context("XPC reply was not a dictionary (helper invalid?)");
  }
  // A missing "ok" counts as false. With ok=false and error "busy" the caller gets "helper
  // rejected request: busy".
  if (dict->get_bool("ok").value_or(false)) return ok_status();
  return Error("helper rejected request: " + refusal_reason(*dict));
}

std::optional<HelperContact> helper_contact_of(const helper_link::Object& reply) {
  const helper_link::Dictionary* dict = reply.as_dictionary();
  if (dict == nullptr) {
    const std::string reason = reply.error_description();
    // The request never left this side, so it tells nothing about the helper's state.
    if (helper_link::is_local_refusal(reason)) return std::nullopt;
    return HelperContact{HelperContact::Kind::NoAnswer, reason};
  }
  if (dict->get_bool("ok").value_or(false)) return HelperContact{HelperContact::Kind::Answered, ""};
  return HelperContact{HelperContact::Kind::Refused, refusal_reason(*dict)};
}

std::vector<std::string> filter_not_in_list(const std::vector<std::string>& blocklist,
                                            const std::vector<std::string>& whitelist) {
  std::vector<std::string> out;
  out.reserve(blocklist.size());
  for (const std::string& domain : blocklist) {
    if (std::find(whitelist.begin(), whitelist.end(), domain) == whitelist.end()) {
      out.push_back(domain);
    }
  }
  return out;
}

Result<hosts_block::FoundBlock> read_block_in_hosts_file(const std::string& path) {
  // Only looked at, never written: a block behind a link blocks all the same.
  Result<hosts_file::Contents> contents = hosts_file::read_following_links(path);
  // A file that cannot be read is an error, never reported as a file without a block.
  if (!contents.ok()) return contents.error();
  return hosts_block::find_block(contents->text);
}

// --- HostsBlocker ---------------------------------------------------------

HostsBlocker::HostsBlocker(SharedDb db, BlockingRunner blocking)
    : HostsBlocker(std::move(db), std::make_shared<HelperClient>(), std::move(blocking)) {}

HostsBlocker::HostsBlocker(SharedDb db, std::shared_ptr<HelperClient> helper,
                           BlockingRunner blocking)
    : db_(std::move(db)), helper_(std::move(helper)), blocking_(std::move(blocking)) {}

// Without a runner the function runs on the caller's thread before this returns, and what it
// throws reaches the caller.
void HostsBlocker::run_detached(std::function<void()> fn) {
  if (blocking_) {
    blocking_(std::move(fn));
  } else {
    fn();
  }
}

// Waits for the outcome, so the caller's thread is held for the whole call, whichever thread runs
// it.
Status HostsBlocker::on_blocking_pool(std::function<Status()> call) {
  if (!blocking_) return run_blocking(call);
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  try {
    blocking_([done, call = std::move(call)] {
      try {
        done->set_value(run_blocking(call));
      } catch (...) {
        // run_blocking() lets only PoisonedLock through; the future carries it to the waiting
        // thread, where get() throws it again.
        done->set_exception(std::current_exception());
      }
    });
  } catch (const std::exception& e) {
    // The runner threw instead of taking the task, so nothing will fill the promise and waiting
    // would be pointless.
    return Error(std::string("joining the blocking helper task failed: ") + e.what());
  }
  try {
    return result.get();
  } catch (const PoisonedLock&) {
    throw;
  } catch (const std::exception& e) {
    // The pool dropped the task without running it (it is shutting down).
    return Error(std::string("joining the blocking helper task failed: ") + e.what());
  }
}

Status HostsBlocker::apply_blocklist(const std::string& session_id) {
  return on_blocking_pool([this, session_id] {
    std::lock_guard<std::mutex> order(order_mu_);
    return send_apply_locked(session_id);
  });
}

// The caller must hold order_mu_. The lists are read here rather than when the request was made,
// so an apply that waited behind another sends the whitelist as it stands now.
Status HostsBlocker::send_apply_locked(const std::string& session_id) {
  std::vector<std::string> domains;
  {
    // The database lock ends with this block, before the helper is called, so a slow helper does
    // not hold up other database users.
    auto db = db_->lock();  // a poisoned lock throws: fatal to the caller
    domains = db->default_blocklist().value_or({});
    std::vector<std::string> whitelist = db->active_whitelist().value_or({});
    if (!whitelist.empty()) domains = filter_not_in_list(domains, whitelist);
  }
  // The inner run_blocking() turns a throw into a Status. Without it an exception would skip
  // record_locked(), and the update would not be noted as owed.
  Status sent = run_blocking([&] { return helper_->apply_blocklist(session_id, domains); });
  // Taken now because the list is moved into the ledger before the log line needs its size.
  const size_t count = domains.size();
  record_locked(OwedHostsUpdate::Kind::Apply, session_id, sent, std::move(domains));
  if (!sent.ok()) return sent;
  log::info(kTarget, "hosts: applied via helper",
            {{"session_id", session_id}, {"domain_count", count}});
  return ok_status();
}

Status HostsBlocker::restore(const std::string& session_id) {
  return on_blocking_pool([this, session_id]() -> Status {
    std::lock_guard<std::mutex> order(order_mu_);
    // Wrapped for the same reason as in send_apply_locked(): a call that throws must still be
    // recorded as owed.
    Status sent = run_blocking([&] { return helper_->restore(session_id); });
    record_locked(OwedHostsUpdate::Kind::Restore, session_id, sent);
    if (!sent.ok()) return sent;
    log::info(kTarget, "hosts: restored via helper", {{"session_id", session_id}});
    return ok_status();
  });
}

// Called with order_mu_ held. A success settles whatever was owed, even for another session or
// kind, because the newest request decides the whole block. For example, an apply for A succeeds
// and its restore fails: A stays in force and the restore is owed. If an apply for B then
// succeeds, B is in force and nothing is owed.
void HostsBlocker::record_locked(OwedHostsUpdate::Kind kind, const std::string& session_id,
                                 const Status& outcome, std::vector<std::string> domains) {
  std::lock_guard<std::mutex> g(ledger_mu_);
  if (!outcome.ok()) {
    // The file is as the last confirmed request left it.
    owed_ = OwedHostsUpdate{kind, session_id, outcome.error().message()};
    return;
  }
  owed_.reset();
  if (kind == OwedHostsUpdate::Kind::Apply) {
    in_force_ = HostsBlock{session_id, std::move(domains), std::nullopt};
  } else {
    in_force_.reset();  // the helper takes out its whole block, whatever the id
  }
}

std::optional<HostsBlock> HostsBlocker::block_in_force() const {
  std::lock_guard<std::mutex> g(ledger_mu_);
  return in_force_;
}

// A confirmed block with no domains blocks nothing, so this can be false while
// confirmed_block_of() is true. Misplaced markers count as blocking even though no domains are
// listed with them.
bool HostsBlocker::hosts_file_blocks() const {
  std::lock_guard<std::mutex> g(ledger_mu_);
  return in_force_ && (!in_force_->domains.empty() || in_force_->misplaced);
}

bool HostsBlocker::confirmed_block_of(const std::string& session_id) const {
  std::lock_guard<std::mutex> g(ledger_mu_);
  return in_force_ && in_force_->session_id == session_id;
}

std::optional<HelperContact> HostsBlocker::helper_contact() const {
  return helper_->last_contact();
}

std::optional<OwedHostsUpdate> HostsBlocker::owed_update() const {
  std::lock_guard<std::mutex> g(ledger_mu_);
  return owed_;
}

// Sends nothing; it only notes that a restore is due, with an empty reason since no attempt has
// failed. Misplaced markers take precedence over found domains. When neither is given, the block
// in force is left as it was.
void HostsBlocker::owe_restore(const std::string& session_id,
                               std::vector<std::string> found_in_hosts_file,
                               std::optional<MisplacedMarkers> misplaced) {
  std::lock_guard<std::mutex> g(ledger_mu_);
  owed_ = OwedHostsUpdate{OwedHostsUpdate::Kind::Restore, session_id, ""};
  if (misplaced) {
    in_force_ = HostsBlock{session_id, {}, std::move(misplaced)};
  } else if (!found_in_hosts_file.empty()) {
    in_force_ = HostsBlock{session_id, std::move(found_in_hosts_file), std::nullopt};
  }
}

// still_blocking is asked under order_mu_, which restore() also needs, so no restore can slip in
// between the answer and the apply. Both callbacks run with that lock held: calling
// apply_blocklist() or restore() on this object from them would deadlock. confirmed may be empty.
Status HostsBlocker::reapply_if_still_blocking(
    const std::string& session_id,
    const std::function<bool(const std::string& session_id)>& still_blocking,
    const std::function<void(const std::string& session_id)>& confirmed) {
  // Runs on the current thread instead of going through on_blocking_pool(), because
  // whitelist_expiry_task() has already handed it to the runner.
  return run_blocking([&]() -> Status {
    std::lock_guard<std::mutex> order(order_mu_);
    if (!still_blocking(session_id)) {
      // Nothing is sent; this line is the only trace that the end was seen.
      log::debug(kTarget, "hosts: grant ran out after its session stopped blocking",
                 {{"session_id", session_id}});
      return ok_status();
    }
    Status sent = send_apply_locked(session_id);
    // send_apply_locked() has already recorded the failure as owed, so owed_update() shows it.
    if (!sent.ok()) {
      log::warn(kTarget, "hosts: re-apply after a grant ran out failed — will retry",
                {{"session_id", session_id}, {"error", sent.error().message()}});
    } else if (confirmed) {
      confirmed(session_id);
    }
    return sent;
  });
}

void whitelist_expiry_task(std::string session_id, std::chrono::milliseconds delay,
                           std::shared_ptr<HostsBlocker> hosts, Scheduler& scheduler,
                           StillBlocking still_blocking, BlockConfirmed confirmed) {
  // A grant that has already run out gives a negative delay and is handled as 0. The upper limit
  // is 24 * 366 * 10 = 87840 hours.
  delay = std::clamp(delay, std::chrono::milliseconds(0), kMaxExpiryDelay);
  // The task shares ownership of the blocker, so it still exists when the timer fires. The lambda
  // is mutable so that its captures can be moved on into the pool task.
  scheduler.run_after(delay, [session_id = std::move(session_id), hosts = std::move(hosts),
                              still_blocking = std::move(still_blocking),
                              confirmed = std::move(confirmed)]() mutable {
    // The timer fires on the timer thread; the round trip goes to the
    // blocking pool.
    HostsBlocker& blocker = *hosts;
    try {
      blocker.run_detached([session_id = std::move(session_id), hosts = std::move(hosts),
                            still_blocking = std::move(still_blocking),
                            confirmed = std::move(confirmed)] {
        // Ordinary failures have already become a Status and are ignored here; a PoisonedLock is
        // what can still be thrown.
        try {
          (void)hosts->reapply_if_still_blocking(session_id, still_blocking, confirmed);
        } catch (...) {
          // Like a detached task that failed: nobody is told.
        }
      });
    } catch (...) {
      // The pool could not take it: dropped like any failure here.
    }
  });
}

}  // namespace vt
