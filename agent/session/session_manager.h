// The session engine. Session state has one owner so that no lock is needed
// around it: the main loop feeds the engine one AgentEvent after another,
// and every other component asks for changes by posting an event.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/db/shared_db.h"
#include "agent/event/agent_event.h"
#include "agent/hosts/hosts_blocker.h"
#include "agent/session/relay_secret.h"
#include "agent/session/session_state.h"
#include "agent/transport/phone_transport.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/oneshot.h"
#include "common/protocol/messages.h"

namespace vt {

class BlockingSessionWatch;
class PairingManager;

// --- lengths and windows -----------------------------------------------

// Session length when a start names none.
inline constexpr uint64_t DEFAULT_SESSION_S = 14'400;
// A new session keeps the phone's Live Activity when the previous one
// touched it within these 20 minutes...
inline constexpr int64_t LIVE_ACTIVITY_IDLE_REUSE_S = 1'200;
// ...and it is not yet 12 hours old.
inline constexpr int64_t LIVE_ACTIVITY_MAX_AGE_S = 43'200;
// Phone commands older than this are not executed.
inline constexpr int64_t REPLAY_WINDOW_MS = 30'000;
// Phone command ids remembered for de-duplication.
inline constexpr size_t COMMAND_DEDUP_CAPACITY = 256;
// Closed sessions offered to a phone that reconnects.
inline constexpr int64_t RECONNECT_BACKFILL_LIMIT = 20;
// Delay before retry 1, 2 and 3 of an undelivered session start.
inline constexpr std::array<uint32_t, 3> SIGNAL_RETRY_DELAYS_S = {5, 15, 30};
inline constexpr uint32_t FIRST_SIGNAL_RETRY_S = SIGNAL_RETRY_DELAYS_S[0];
// Period of the engine's ticker (a ping to the phones).
inline constexpr uint32_t TICK_INTERVAL_S = 60;
// A hook "session-start" from a source whose previous accepted one is less
// than this many whole seconds old does nothing.
inline constexpr int64_t HOOK_START_COOLDOWN_S = 30;

// The longest length the engine accepts from outside: a session or pause
// length of a control request, a phone's StartBlocking end or pause length,
// and a whitelist grant. 365 days keeps every date inside the clock's range
// and every millisecond count inside 64 bits. A control request beyond it
// gets the error reply LENGTH_TOO_LONG_TEXT; a phone command beyond it is
// logged and ignored.
inline constexpr uint64_t MAX_LENGTH_S = 365ULL * 24 * 60 * 60;  // 31,536,000
inline constexpr int64_t MAX_LENGTH_MS = static_cast<int64_t>(MAX_LENGTH_S) * 1000;
inline constexpr std::string_view LENGTH_TOO_LONG_TEXT = "duration too long (at most 365 days)";

inline bool length_secs_in_bound(uint64_t secs) {
  return secs <= MAX_LENGTH_S;
}
// Whitelist lengths are signed; the lower end is MIN_GRANT_MS.
inline bool length_ms_in_bound(int64_t ms) {
  return ms <= MAX_LENGTH_MS;
}
// The shortest whitelist grant the engine accepts: anything shorter (zero,
// negative) has run out before the list can be sent, and would be answered
// "allowed" while the hosts file still blocks the domain. A shorter request
// gets the error reply GRANT_TOO_SHORT_TEXT and stores nothing.
inline constexpr int64_t MIN_GRANT_MS = 1000;
inline constexpr std::string_view GRANT_TOO_SHORT_TEXT =
    "whitelist length must be at least 1 second";

// "stop", "pause" and "stop_silent" (exact text) go over both paths at
// once; every other command type over one path with fallback.
bool is_dual_command_type(std::string_view command_type);

// The relay server's built-in base URL (https, no trailing slash). The
// reserved ".invalid" domain never resolves: no relay is operated yet, so
// the relay path stays inert until VELLUMTIDE_RELAY_URL names one.
inline constexpr std::string_view RELAY_BASE_URL = "https://relay.vellumtide.invalid";

// The lid and the sleep hold, as the power observer exposes them.
struct PowerAccess {
  // The process-wide lid flag as last written (closed or going to sleep).
  std::function<bool()> lid_flag;
  // Reads the lid now: true closed, false open, none unknown.
  std::function<std::optional<bool>()> read_lid;
  // Ends a pending will-sleep hold; called after every Sleep event.
  std::function<void()> ack_sleep;
};

// What the engine needs besides the shared components: time, delayed work,
// the lid, the phone paths and the keychain mirror of the relay secret.
struct SessionEnv {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<Scheduler> scheduler;
  // Runs the whitelist grants' ends. Its work never waits (it hands the
  // re-apply to the blocking pool), so it must not share a thread with
  // `scheduler`, whose work waits while the event channel is full. Empty:
  // `scheduler` (tests on virtual time).
  std::shared_ptr<Scheduler> expiry_scheduler;
  PowerAccess power;
  std::shared_ptr<PhoneTransport> transport;
  RelaySecretKeychain keychain;
  std::string relay_base_url = std::string(RELAY_BASE_URL);
  // Period of the ticker; end-to-end tests shorten it.
  std::chrono::milliseconds tick_interval = std::chrono::seconds(TICK_INTERVAL_S);
};

class SessionManager {
 public:
  // Loads the relay secret (database copy first, keychain mirror second) and
  // starts the 60 s ticker; touches nothing else. The state starts Idle.
  SessionManager(SharedDb db, std::shared_ptr<HostsBlocker> hosts, EventSender event_tx,
                 std::shared_ptr<PairingManager> pairing, KnownProcessSet known_processes,
                 SessionEnv env);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;
  ~SessionManager();

  // Handles one event to completion. Never fails; a poisoned database or
  // known-set lock throws PoisonedLock, which ends the agent.
  void handle_event(AgentEvent event);

  // Ends a running or paused session (completed), or retries a restore an
  // earlier end still owes; the agent's last call.
  void shutdown();

  // Called once at start-up, before any other producer of events runs: the
  // agent starts with no session, so no block may be in force. Owes a
  // restore for the newest session row (a fresh id when there is none) and
  // posts the RestoreHosts event that carries it out as the engine's first
  // event. Returns at once; nothing waits for the helper. The domains of a
  // block an earlier run left in the hosts file count as in force until the
  // helper confirms the restore; so does one whose markers are out of place
  // (`misplaced`), which the helper refuses until the user mends the file.
  void restore_at_startup(std::vector<std::string> found_in_hosts_file = {},
                          std::optional<MisplacedMarkers> misplaced = std::nullopt);

  // The status block of the "status" control request.
  StatusData status();

  // Read-only views, mainly for tests and the control requests.
  const SessionState& state() const { return state_; }
  const std::optional<LiveActivity>& live_activity() const { return live_activity_; }
  const std::string& relay_secret() const { return relay_secret_; }
  // Tests of the control requests: how many phones have a delivery record.
  size_t device_delivery_count_for_test() const { return device_delivery_.size(); }

 private:
  // --- control requests (control_requests.cc) ---------------------------
  void handle_cli_request(CliRequest request, OneShot<IpcResponse>::Sender reply);
  // Executes each request with the engine's fields and operations.
  friend class ControlRequests;

  // --- lifecycle (lifecycle.cc) ------------------------------------------
  // The caller makes sure the state is Idle or GracePeriod. duration_s must
  // be within MAX_LENGTH_S (callers check); none means DEFAULT_SESSION_S.
  // The session ends at started_at + length however long its apply waits on
  // the helper: an apply that returns at or after that end ends it at once.
  // Returns the new session's id.
  std::string start_session(std::optional<uint64_t> duration_s, const std::string& trigger_source);
  void end_session(const std::string& session_id, bool completed, bool keep_live_activity,
                   bool clear_known);
  void stop_session(bool completed);
  // Error "can only pause from blocking_active" outside BlockingActive.
  // duration_secs must be within MAX_LENGTH_S (callers check).
  Status pause_session(uint64_t duration_secs);
  void resume_session(const std::string& session_id);
  // After a start's or resume's apply: when the helper kept it waiting past
  // the scheduled end, the session ends now, as its end timer would end it
  // (that end lifts the block just written). True when it ended.
  bool end_if_applied_too_late();

  // The blocklist is sent again when each grant (its expires_at in Unix ms)
  // runs out, as long as `session_id` is still the blocking session then.
  // One watch per expiry instant and session, whichever of start, resume
  // and the whitelist request sees the grant first; a past instant fires at
  // once.
  void watch_grant_expiries(const std::string& session_id, const std::vector<int64_t>& expiries_ms);

  // Lifts the hosts block. A failure is logged at WARN and the restore is
  // owed: Tick retries it while no session blocks, until the helper
  // confirms. True when the helper confirmed.
  bool lift_block(const std::string& session_id);
  // Sends the blocklist for the blocking session `session_id`; on success
  // the session is marked as blocked on this machine. A failure is left
  // owed (Tick retries it) and returned for the caller to report.
  Status apply_block(const std::string& session_id);
  // One retry of the update the hosts blocker still owes (Tick, panic,
  // shutdown): an owed restore while no session blocks, an owed apply while
  // its session blocks. Retries are logged at DEBUG only.
  void retry_owed_update();
  // Marks the blocking session `session_id` as blocked on this machine
  // (state and row), once the helper confirmed its block.
  void note_block_applied(const std::string& session_id);
  // A grant's end re-applies on another thread and marks the session's row
  // there; before each event, the state follows: marks the blocking session
  // as blocked when the helper confirmed its block.
  void note_confirmed_block();
  // Once a panic window that skipped or stopped work has run out (Tick),
  // empties the known set while idle, so trigger processes still running
  // are detected again and start sessions as before the panic.
  void rearm_triggers_after_panic();

  // Carries out the session deadlines that passed before their timer's
  // event could be handled (the engine was held, or an apply returned
  // late): a pause past its end resumes (past the session's end, that ends
  // the session), then a blocking session past its scheduled end ends, each
  // exactly as its timer's event would. Runs before every event; the timer
  // events that follow find a state they no longer match. A grace period's
  // end is left to its own event.
  void carry_out_overdue();

  // --- events (events.cc) --------------------------------------------------
  void on_process_detected(const std::string& process);
  void on_process_exited(const std::string& process);
  void on_grace_expired(const std::string& process);
  void on_duration_reached(const std::string& session_id);
  void on_phone_command(v1::Command command);
  void on_phone_connected(const std::string& device_id);
  void on_wake();
  void on_sleep();
  void on_tick();
  void on_signal_retry(event::SignalRetry retry);
  void on_start_blocking(const std::string& command_id, const v1::StartBlocking& body,
                         int64_t now_ms);
  void on_pause_blocking(const std::string& command_id, const v1::PauseBlocking& body);

  // --- phone push (push.cc) ----------------------------------------------
  // True when every paired phone got the push (also when none is paired).
  bool signal_ios(const std::vector<uint8_t>& payload, const std::string& command_type);
  // Builds a Command with a fresh command_id and sent_at = `sent_at_ms`
  // (now when absent), pushes it, and returns the encoded bytes with the
  // delivered flag.
  std::pair<std::vector<uint8_t>, bool> push(v1::Body body, const std::string& command_type,
                                             std::optional<int64_t> sent_at_ms = std::nullopt);
  // StartBlocking for the current BlockingActive state with the trigger set
  // joined (resume and reconnect replay).
  v1::StartBlocking replay_start_blocking() const;

  // --- timers (timers.cc) --------------------------------------------------
  // Posts `event` after `delay_s` (or `delay`) unless the returned handle is
  // dropped first.
  TimerCancel spawn_cancellable_timer(uint64_t delay_s, AgentEvent event);
  TimerCancel spawn_cancellable_timer(std::chrono::milliseconds delay, AgentEvent event);
  // The end timer of `session_id`: DurationReached at `ends_at`, counted
  // from now (at once when it has passed).
  TimerCancel spawn_end_timer(const std::string& session_id, SystemTime ends_at);
  void spawn_signal_retry(const std::string& session_id, std::vector<uint8_t> payload,
                          uint32_t attempt, uint32_t delay_s);
  void spawn_ticker();

  // --- helpers -------------------------------------------------------------
  bool lid_closed() const;
  SystemTime now() const;
  int64_t now_ms() const;
  // Has the watcher forget every known name it has reported so far before
  // its next scan; returns how many names that forgets.
  size_t clear_known_processes();
  // Remembers the number of a watcher report being handled.
  void note_process_report(uint64_t report);
  // The session_id of a BlockingActive state, else none.
  std::optional<std::string> blocking_session_id() const;
  // Keeps the expiry watch in step with state_ (called after each change).
  void publish_blocking_session();

  // --- fields --------------------------------------------------------------
  SessionState state_;
  SharedDb db_;
  std::shared_ptr<HostsBlocker> hosts_;
  EventSender event_tx_;
  std::shared_ptr<PairingManager> pairing_;
  KnownProcessSet known_processes_;
  // The number of the last watcher report handled: a forget covers only
  // what the engine had been told of.
  uint64_t last_process_report_ = 0;
  std::string relay_base_url_;
  std::string relay_secret_;  // empty: not provisioned
  std::optional<LiveActivity> live_activity_;
  std::deque<std::string> seen_command_ids_;
  // Per hook source: when its last "session-start" was accepted.
  std::map<std::string, SteadyTime> hook_last_start_;
  // Per phone: its delivery record, made at the first push to it.
  std::map<std::string, Transport> device_delivery_;

  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<Scheduler> expiry_scheduler_;
  PowerAccess power_;
  std::shared_ptr<PhoneTransport> transport_;
  RelaySecretKeychain keychain_;
  // Which session blocks right now, readable from expiry tasks on other
  // threads.
  std::shared_ptr<BlockingSessionWatch> blocking_watch_;
  // Grant expiries (Unix ms) already watched for the current session.
  std::set<int64_t> watched_grant_expiries_;
  // A panic window stopped a session or kept one from starting; its end
  // re-arms the trigger processes still running.
  bool rearm_after_panic_ = false;
  std::chrono::milliseconds tick_interval_;
  // Set by the ticker when it queues a Tick, cleared when the Tick is
  // handled: while the engine is held, one Tick waits, not one a minute.
  std::shared_ptr<std::atomic<bool>> tick_pending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vt
