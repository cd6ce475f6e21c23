// Hosts blocking through the privileged helper. The hosts file belongs to
// root, so the agent only asks: "applyBlocklist" has the helper write its
// block with a session's domains, "restore" has it take the block out
// again; both go over the helper link (platform/helper_link).
//
// What the agent reports about the block (status, the blocklist listing,
// panic) comes from what the helper confirmed, never from what was asked:
// the blocker keeps the block the helper last confirmed and the one update
// it still owes (a failed apply or restore), which the engine retries.
//
// The helper calls block until the helper answers (no time limit), so they
// run on the runtime's blocking pool, never on the I/O thread that serves
// the control socket nor on a timer thread. The session engine waits for
// apply_blocklist and restore; they take the SharedDb lock only while
// reading the lists, never across the helper call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/db/shared_db.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/hosts_block/hosts_block.h"
#include "common/poison_mutex.h"

namespace vt {

namespace helper_link {
class Connection;
class Dictionary;
class Object;
}  // namespace helper_link

// The service name of the privileged helper.
inline constexpr const char* kHelperServiceName = "com.vellumtide.helper";

// What the helper did with the latest request that went to it, for doctor:
// a helper started by hand serves as well as one its system unit started,
// and one that refuses every change leaves no block however well it runs.
struct HelperContact {
  enum class Kind {
    Answered,  // replied ok
    Refused,   // replied with an error: `error` is the helper's own text
    NoAnswer,  // no connection, or the link failed: `error` says why
  };
  Kind kind = Kind::NoAnswer;
  std::string error;
};

// Blocking client of the helper: one connection, created on the first
// request and cached for the client's whole life (a failed creation is
// tried again on the next request). Requests are not serialised: the lock
// covers only the look-up or creation of the connection.
class HelperClient {
 public:
  explicit HelperClient(std::string service_name = kHelperServiceName);
  ~HelperClient();  // cancels the cached connection
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // The cached connection, or a new one; "xpc_connection_create_mach_service
  // returned null" when it cannot be created. Throws PoisonedLock when the
  // connection lock is poisoned.
  Result<std::shared_ptr<helper_link::Connection>> connect();

  // Sends {cmd "applyBlocklist", session_id, domains} and checks the reply.
  // A domain containing a NUL byte fails with "nul in domain" before
  // anything is sent. An empty list is sent as an empty array.
  Status apply_blocklist(const std::string& session_id, const std::vector<std::string>& domains);

  // Sends {cmd "restore", session_id} and checks the reply.
  Status restore(const std::string& session_id);

  // The outcome of the latest request that went to the helper (or failed to
  // reach it); none before the first. A request refused before it left (a
  // NUL in a domain, a frame over the limit) asked the helper nothing and
  // leaves it as it was.
  std::optional<HelperContact> last_contact() const;

 private:
  Result<std::shared_ptr<helper_link::Connection>> connect_noting_failure();
  Status send(helper_link::Connection& connection, const helper_link::Dictionary& message);
  void note_contact(HelperContact contact);

  std::string service_name_;
  PoisonMutex<std::shared_ptr<helper_link::Connection>> connection_;
  mutable std::mutex contact_mu_;
  std::optional<HelperContact> contact_;
};

// Success when the reply is a dictionary whose "ok" is the boolean true.
// Otherwise "XPC reply was not a dictionary (helper invalid?)" when the
// helper is missing, refused or went away (the link's reason is its
// cause), the link's own text when the link refused the request before
// sending it (a frame over the limit), or "helper rejected request: "
// followed by the reply's "error" string or "helper returned ok=false with
// no error string".
Status helper_check_reply(const helper_link::Object& reply);

// What `reply` says of the helper; none for a request the link refused
// before sending it. A refusal without an error string reads as
// "helper returned ok=false with no error string".
std::optional<HelperContact> helper_contact_of(const helper_link::Object& reply);

// The blocklist entries that are not byte-for-byte equal to any whitelist
// entry, in order, repeats kept (no case folding, no subdomain matching).
std::vector<std::string> filter_not_in_list(const std::vector<std::string>& blocklist,
                                            const std::vector<std::string>& whitelist);

// A block whose markers are out of place (a hand edit): the helper refuses
// every apply and restore, and the user must mend the file.
struct MisplacedMarkers {
  std::string error;       // the helper's reason for refusing it
  std::string hosts_file;  // the file to mend
};

// The block the helper last confirmed in the hosts file.
struct HostsBlock {
  std::string session_id;
  std::vector<std::string> domains;
  // Set for a block found with its markers out of place: which names it
  // blocks is unknown (`domains` is empty), but it blocks.
  std::optional<MisplacedMarkers> misplaced;
};

// An update of the hosts file that failed and is still owed. A later update
// replaces it (the helper always rewrites its whole block), so only the
// newest is ever owed.
struct OwedHostsUpdate {
  enum class Kind { Apply, Restore };
  Kind kind = Kind::Restore;
  std::string session_id;
  std::string error;  // why it failed last; empty for the start-up restore
};

// The block in the hosts file at `path` (no domains when it holds none,
// `misplaced` set when its markers are out of place); an error when the file
// cannot be read. A symbolic link is followed: the file is only read.
Result<hosts_block::FoundBlock> read_block_in_hosts_file(const std::string& path);

// Runs one piece of blocking work on another thread, detached (the
// runtime's blocking pool in the agent; tests may run it inline).
using BlockingRunner = std::function<void(std::function<void()>)>;

// The agent's front end for the session engine. Built once at start-up and
// shared (std::shared_ptr) with the engine and every whitelist expiry task.
class HostsBlocker {
 public:
  // Makes the helper client; no helper call happens here. Every helper
  // round trip runs through `blocking` (inline when it is empty).
  explicit HostsBlocker(SharedDb db, BlockingRunner blocking = {});
  // Tests: a client of their choosing.
  HostsBlocker(SharedDb db, std::shared_ptr<HelperClient> helper, BlockingRunner blocking = {});
  virtual ~HostsBlocker() = default;
  HostsBlocker(const HostsBlocker&) = delete;
  HostsBlocker& operator=(const HostsBlocker&) = delete;

  // Sends the default blocklist minus the active whitelist grants for this
  // session (a database error reading either list counts as an empty list;
  // the request is sent even when the list is empty). On success logs INFO
  // "hosts: applied via helper" (target vellumtided::hosts) with session_id
  // and domain_count. The helper's error comes back unchanged; a helper
  // call that could not complete (it threw) gives "joining the blocking
  // helper task failed: <cause>". Throws PoisonedLock when the SharedDb
  // lock is poisoned.
  //
  // Virtual so that engine tests can record calls instead of reaching a
  // helper.
  virtual Status apply_blocklist(const std::string& session_id);

  // Lifts the block of this session. On success logs INFO "hosts: restored
  // via helper" with session_id. Errors as for apply_blocklist.
  virtual Status restore(const std::string& session_id);

  // Used by whitelist_expiry_task, on the blocking pool: re-applies the
  // blocklist for the session only while `still_blocking(session_id)` says
  // so. Every helper request of this blocker runs under one lock, from the
  // read of the lists to the reply, so requests reach the helper in the
  // order their lists were read: a restore that follows the end or pause of
  // the session is never overtaken by this re-apply, and an older list
  // never lands after a newer one. Once the helper confirmed, `confirmed`
  // (when set) runs under that same lock, so whatever it records is in
  // place before a later restore of the session is even sent.
  Status reapply_if_still_blocking(
      const std::string& session_id,
      const std::function<bool(const std::string& session_id)>& still_blocking,
      const std::function<void(const std::string& session_id)>& confirmed = {});

  // Hands `fn` to the blocking pool (or runs it inline without one).
  void run_detached(std::function<void()> fn);

  // The block the helper last confirmed (or the one found in the hosts file
  // at start-up); none once it confirmed a restore, and none before it
  // confirmed anything. Its list may be empty: the helper then leaves no
  // block in the file.
  std::optional<HostsBlock> block_in_force() const;
  // True while the hosts file holds at least one blocked name, or a block
  // with misplaced markers.
  bool hosts_file_blocks() const;
  // True while the block in force is one the helper confirmed for
  // `session_id` (its list may be empty).
  bool confirmed_block_of(const std::string& session_id) const;
  // The update a failed request left owed, if any. Every confirmed apply or
  // restore settles it; every failed one replaces it.
  std::optional<OwedHostsUpdate> owed_update() const;
  // What the helper did with the latest request (the start-up restore is
  // the first); none before it.
  std::optional<HelperContact> helper_contact() const;
  // Owes a restore without sending it (start-up: a previous run may have
  // left a block behind). The domains of a block found in the hosts file
  // count as in force until a restore is confirmed; so does a block whose
  // markers are out of place (`misplaced`), which no request changes until
  // the user mends the file.
  void owe_restore(const std::string& session_id, std::vector<std::string> found_in_hosts_file,
                   std::optional<MisplacedMarkers> misplaced = std::nullopt);

 private:
  // Runs `call` on the blocking pool and waits for its result.
  Status on_blocking_pool(std::function<Status()> call);
  // The whole apply on the calling thread; the caller holds order_mu_.
  Status send_apply_locked(const std::string& session_id);
  // Records the outcome of a request, after the helper answered; the
  // caller holds order_mu_, so outcomes are recorded in request order.
  void record_locked(OwedHostsUpdate::Kind kind, const std::string& session_id,
                     const Status& outcome, std::vector<std::string> domains = {});

  SharedDb db_;
  std::shared_ptr<HelperClient> helper_;
  BlockingRunner blocking_;
  std::mutex order_mu_;  // one helper request at a time, in list-read order
  // Guards the two below on its own: readers must not wait behind a helper
  // call, which holds order_mu_ for as long as the helper takes.
  mutable std::mutex ledger_mu_;
  std::optional<HostsBlock> in_force_;
  std::optional<OwedHostsUpdate> owed_;
};

// Answers whether `session_id` is the session the engine is blocking now
// (state BlockingActive with that session_id). Called on a blocking-pool
// thread, so it must be thread-safe, must not take a lock that the engine
// holds while it calls into the HostsBlocker, and must already answer false
// when the engine calls restore() for that session (the engine leaves
// BlockingActive before it restores, at end and at pause).
using StillBlocking = std::function<bool(const std::string& session_id)>;

// Told, on the blocking pool, that the helper confirmed a grant's re-apply
// for `session_id` (see reapply_if_still_blocking). Must be thread-safe.
using BlockConfirmed = std::function<void(const std::string& session_id)>;

// Detached re-apply after a whitelist grant runs out: after `delay` (bounded
// to 0 .. 10 years) the blocklist is sent again for `session_id`, on the
// blocking pool, but only while that session is still the one blocking (a
// session that has ended or is paused is left alone; its resume applies
// the list anyway). A failed re-apply is said once at WARN and left owed
// (the engine's Tick retries it); a confirmed one is passed to `confirmed`
// (when set). The task keeps `hosts` alive until it runs. `scheduler` must
// be one whose work never waits for the event channel, so that the grant
// ends on time while the engine is busy.
void whitelist_expiry_task(std::string session_id, std::chrono::milliseconds delay,
                           std::shared_ptr<HostsBlocker> hosts, Scheduler& scheduler,
                           StillBlocking still_blocking, BlockConfirmed confirmed = {});

}  // namespace vt
