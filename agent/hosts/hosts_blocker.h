// Hosts blocking through the privileged helper. The agent never edits the
// hosts file itself: it asks the helper service "com.vellumtide.helper" to
// put a session's domains out of reach ("applyBlocklist") or to lift the
// block ("restore"), over the helper link (platform/helper_link).
//
// The helper calls block until the helper answers (no time limit), so they
// run on the runtime's blocking pool, never on the I/O thread that serves
// the control socket nor on the timer thread. The session engine waits for
// apply_blocklist and restore; they take the SharedDb lock only while
// reading the lists, never across the helper call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/db/shared_db.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/poison_mutex.h"

namespace vt {

namespace helper_link {
class Connection;
class Object;
}  // namespace helper_link

// The service name of the privileged helper.
inline constexpr const char* kHelperServiceName = "com.vellumtide.helper";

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

 private:
  std::string service_name_;
  PoisonMutex<std::shared_ptr<helper_link::Connection>> connection_;
};

// Success when the reply is a dictionary whose "ok" is the boolean true.
// Otherwise "XPC reply was not a dictionary (helper invalid?)" when the
// helper is missing, refused or went away (the link's reason is its
// cause), the link's own text when the link refused the request before
// sending it (a frame over the limit), or "helper rejected request: "
// followed by the reply's "error" string or "helper returned ok=false with
// no error string".
Status helper_check_reply(const helper_link::Object& reply);

// The blocklist entries that are not byte-for-byte equal to any whitelist
// entry, in order, repeats kept (no case folding, no subdomain matching).
std::vector<std::string> filter_not_in_list(const std::vector<std::string>& blocklist,
                                            const std::vector<std::string>& whitelist);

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
  // never lands after a newer one.
  Status reapply_if_still_blocking(
      const std::string& session_id,
      const std::function<bool(const std::string& session_id)>& still_blocking);

  // Hands `fn` to the blocking pool (or runs it inline without one).
  void run_detached(std::function<void()> fn);

 private:
  // Runs `call` on the blocking pool and waits for its result.
  Status on_blocking_pool(std::function<Status()> call);
  // The whole apply on the calling thread; the caller holds order_mu_.
  Status send_apply_locked(const std::string& session_id);

  SharedDb db_;
  std::shared_ptr<HelperClient> helper_;
  BlockingRunner blocking_;
  std::mutex order_mu_;  // one helper request at a time, in list-read order
};

// Answers whether `session_id` is the session the engine is blocking now
// (state BlockingActive with that session_id). Called on a blocking-pool
// thread, so it must be thread-safe, must not take a lock that the engine
// holds while it calls into the HostsBlocker, and must already answer false
// when the engine calls restore() for that session (the engine leaves
// BlockingActive before it restores, at end and at pause).
using StillBlocking = std::function<bool(const std::string& session_id)>;

// Detached re-apply after a whitelist grant runs out: after `delay` (bounded
// to 0 .. 10 years) the blocklist is sent again for `session_id`, on the
// blocking pool, but only while that session is still the one blocking (a
// session that has ended or is paused is left alone; its resume applies
// the list anyway). Every error is dropped without a log line. The task
// keeps `hosts` alive until it runs.
void whitelist_expiry_task(std::string session_id, std::chrono::milliseconds delay,
                           std::shared_ptr<HostsBlocker> hosts, Scheduler& scheduler,
                           StillBlocking still_blocking);

}  // namespace vt
