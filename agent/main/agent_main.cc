#include "agent/main/agent_main.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/db/shared_db.h"
#include "agent/event/agent_event.h"
#include "agent/hosts/hosts_blocker.h"
#include "agent/ipc/ipc_server.h"
#include "agent/mac_power/mac_power.h"
#include "agent/main/main_loop.h"
#include "agent/mtls/mtls_listener.h"
#include "agent/pair_listener/pair_listener.h"
#include "agent/pairing/keychain.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/relay/relay_bootstrap.h"
#include "agent/relay/relay_client.h"
#include "agent/relay/relay_url.h"
#include "agent/session/relay_secret.h"
#include "agent/session/session_manager.h"
#include "agent/transport/connection_registry.h"
#include "agent/transport/linked_phone_transport.h"
#include "agent/transport/phone_transport.h"
#include "agent/triggers/refresh.h"
#include "agent/updater/update_check.h"
#include "agent/watcher/process_watcher.h"
#include "common/decimal.h"
#include "common/log.h"
#include "common/paths.h"
#include "platform/fs/files.h"
#include "platform/fs/pid_lock.h"
#include "platform/http/http_client.h"
#include "platform/signals/signals.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided";

// How long shutdown waits for work still running on the runtime (a feed
// request, a helper round trip) before it closes the database under it.
constexpr std::chrono::milliseconds kShutdownGrace{5000};

// Start-up repair of sessions left open by a crash, under one hold of the
// lock (a poisoned lock throws: fatal here). Their hosts block is not
// lifted here: the engine's first event lifts whatever block is in force.
void repair_sessions(const SharedDb& db) {
  auto guard = db->lock();
  auto closed = guard->close_orphan_sessions();
  if (!closed.ok()) {
    log::warn(kTarget, "startup: orphan session cleanup failed",
              {{"error", closed.error().message()}});
  } else if (*closed > 0) {
    log::info(kTarget, "startup: closed orphan sessions", {{"closed", *closed}});
  }
  auto clamped = guard->clamp_historical_durations();
  if (!clamped.ok()) {
    log::warn(kTarget, "startup: historical duration clamp failed",
              {{"error", clamped.error().message()}});
  } else if (*clamped > 0) {
    log::info(kTarget, "startup: clamped historical session durations", {{"rows", *clamped}});
  }
}

// Test seam: VELLUMTIDE_TICK_INTERVAL_MS, a decimal 1..60000, shortens the
// engine's 60 s tick so that end-to-end tests see its retries quickly.
std::chrono::milliseconds tick_interval_from_env() {
  const char* v = std::getenv("VELLUMTIDE_TICK_INTERVAL_MS");
  const std::optional<uint32_t> ms = v ? parse_u32_decimal(v) : std::nullopt;
  if (!ms || *ms < 1 || *ms > 60'000) return std::chrono::seconds(TICK_INTERVAL_S);
  return std::chrono::milliseconds(*ms);
}

// The block an earlier run left in the hosts file (the file is
// world-readable, and only read here: a symbolic link is followed, as a
// block behind one blocks all the same). An unreadable file is said at
// WARN and counts as no block: the restore is owed all the same. A block
// whose markers are out of place is said at WARN and counts as a block: the
// helper refuses to touch it, so it stays until the user mends the file.
struct BlockLeft {
  std::vector<std::string> domains;
  std::optional<MisplacedMarkers> misplaced;
};

BlockLeft block_left_in_hosts_file() {
  const std::string path = paths::hosts_file();
  Result<hosts_block::FoundBlock> found = read_block_in_hosts_file(path);
  if (!found.ok()) {
    log::warn(kTarget, "startup: could not read the block in the hosts file",
              {{"path", path}, {"error", found.error().message()}});
    return {};
  }
  if (found->misplaced) {
    log::warn(kTarget, "startup: the hosts file holds a block the helper cannot lift",
              {{"path", path}, {"error", *found->misplaced}});
    return {{}, MisplacedMarkers{*found->misplaced, path}};
  }
  if (!found->domains.empty()) {
    log::info(kTarget, "startup: the hosts file holds a block from an earlier run",
              {{"path", path}, {"domain_count", found->domains.size()}});
  }
  return {std::move(found->domains), std::nullopt};
}

}  // namespace

Status agent_main(Runtime& runtime) {
  // Logging first, so every later failure is reported.
  log::init_from_env();
  log::info(kTarget, std::string("vellumtided v") + kAgentVersion + " starting");

  // The web site's address and key: a bad override ends start-up before
  // anything is created.
  auto site = site_config_from_env();
  if (!site.ok()) return site.error();

  // The HTTP library is set up here, before any task can use it.
  http::global_init();

  // The relay server in use; a refused VELLUMTIDE_RELAY_URL ends start-up
  // before anything is created.
  auto relay_url = relay_base_url_from_env();
  if (!relay_url.ok()) return relay_url.error();
  const std::string relay_base = std::move(relay_url).value();

  // The data directory; private because the database holds the relay
  // secret.
  VT_TRY(fs::create_private_dir(paths::data_dir(), 0700));

  // One agent per data directory, for its whole life: a second one would
  // take over the control socket and run sessions on the same database
  // while the first keeps blocking. Held until agent_main returns; a crashed
  // agent's lock goes with its process.
  auto attempt = fs::PidLock::try_acquire(paths::lock_path());
  if (!attempt.ok()) return attempt.error();
  if (!attempt->lock) {
    const std::string holder =
        attempt->holder_pid ? std::to_string(*attempt->holder_pid) : std::string("unknown");
    Error running("another vellumtided is running (pid " + holder + ")");
    log::error(kTarget, running.message());
    return running;
  }
  const fs::PidLock single_instance = std::move(*attempt->lock);

  // The database, wrapped into the one SharedDb every task shares.
  auto opened = Db::open(paths::db_path());
  if (!opened.ok()) return opened.error();
  SharedDb db = std::make_shared<PoisonMutex<Db>>(std::move(opened).value());

  log::info(kTarget, "database ready at " + paths::db_path());

  // Sessions a crash left open are closed before anything can start one.
  repair_sessions(db);

  // The Mac's identity for the phones; without it no phone can pair or
  // connect, so its failure ends start-up.
  auto loaded = PairingManager::load_device_identity();
  if (!loaded.ok()) {
    log::error(kTarget, "pairing manager failed to initialise",
               {{"error", loaded.error().message()}});
    return loaded.error();
  }
  std::shared_ptr<PairingManager> pairing = std::move(loaded).value();
  log::info(kTarget, "device identity ready", {{"mac_uuid", pairing->mac_uuid()}});

  // Relay-secret bootstrap: a missing secret is made and stored now, so
  // that the engine loads it below; the registration runs in the background.
  const RelaySecretKeychain relay_keychain = relay_secret_keychain();
  const HttpPerform perform = [](const http::Request& r) { return http::perform(r); };
  relay_secret_bootstrap(
      db, relay_keychain, perform, relay_base, pairing->mac_uuid(),
      [&runtime](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); });

  // The main event channel: every producer below sends into it.
  EventSender events = std::make_shared<EventChannel>(kEventChannelCapacity);

  // The hosts blocker; its helper round trips run on the blocking pool.
  auto hosts = std::make_shared<HostsBlocker>(
      db, [&runtime](std::function<void()> fn) { runtime.spawn_blocking(std::move(fn)); });
  KnownProcessSet known_processes = std::make_shared<PoisonMutex<KnownProcesses>>();

  // The session engine (its ticker starts now) and the main loop's seam.
  SessionEnv session_env;
  session_env.clock = std::make_shared<SystemClock>();
  session_env.scheduler = runtime.scheduler();
  session_env.expiry_scheduler = runtime.handoff_scheduler();
  session_env.power = {mac_power::lid_flag, mac_power::lid_closed, mac_power::ack_sleep};
  auto relay = std::make_shared<RelayClient>(
      pairing, [](const std::string& device_id) { return load_apns_key(device_id); }, perform);
  // The phones' live local links, shared by the listener and the engine's
  // transport; the relay is the fallback path.
  auto phone_links = std::make_shared<ConnectionRegistry>();
  session_env.transport = std::make_shared<LinkedPhoneTransport>(phone_links, relay);
  session_env.keychain = relay_keychain;
  session_env.relay_base_url = relay_base;
  session_env.tick_interval = tick_interval_from_env();
  auto session = std::make_shared<SessionManager>(db, hosts, events, pairing, known_processes,
                                                  std::move(session_env));
  // The engine's first event lifts any block a previous run left in force,
  // before any producer below can ask for a session. Until the helper
  // confirms that, a block found in the hosts file counts as in force, so
  // that no answer says it is gone.
  BlockLeft left = block_left_in_hosts_file();
  session->restore_at_startup(std::move(left.domains), std::move(left.misplaced));
  EventHandler engine{
      [session](AgentEvent ev) { session->handle_event(std::move(ev)); },
      [session] { session->shutdown(); },
  };

  // Sleep, wake and lid observation: threads "mac-power" and
  // "clamshell-watch". The lid is read here, before the process watcher and
  // the control socket start, so that a lid closed at start-up holds back
  // trigger sessions and refuses `start` from the first request.
  VT_TRY(mac_power::install(events));

  // The process watcher, on its own thread until shutdown (or an early
  // return) stops it.
  auto spawned = ProcessWatcher::spawn(events, db, known_processes);
  if (!spawned.ok()) return spawned.error().context("failed to spawn process-watcher thread");
  std::jthread watcher = std::move(spawned).value();

  // The control socket server, on the runtime's workers.
  ipc_server_task(runtime, paths::socket_path(), events);

  // The phones' TLS listener; the pairing listener and the service
  // advertisement start once it is bound, naming its port.
  PhoneListenerOptions phone_listener;
  phone_listener.on_listening = [&runtime, pairing, db, phone_links](uint16_t port) {
    spawn_pairing_services(runtime, pairing, db, port, phone_links);
  };
  transport_listeners_task(runtime, pairing, events, phone_links, std::move(phone_listener));

  // The web site's trigger list and update notice, each on its own timer.
  spawn_trigger_list_refresh(runtime, db, *site);
  spawn_update_checker(runtime, db, *site);

  // The SIGTERM listener; until here SIGTERM ends the process at once.
  PendingSignals pending(events);
  auto listener = signals::SignalListener::create([&pending](signals::Signal s) {
    pending.raise(s == signals::Signal::kTerm ? StopSignal::kTerm : StopSignal::kInt);
  });
  if (!listener.ok()) return listener.error();
  VT_TRY((*listener)->listen(signals::Signal::kTerm));

  // Ready. SIGINT is caught from the loop's first wait on; taking it
  // just before the ready line means a SIGINT sent once "ready" is seen is
  // always noticed.
  VT_TRY((*listener)->listen(signals::Signal::kInt));
  log::info(kTarget, "vellumtided ready");
  std::mt19937 rng{std::random_device{}()};
  const StopSignal stop = run_main_loop(*events, pending, engine.handle_event, rng);
  log::info(kTarget, stop == StopSignal::kTerm ? "SIGTERM received — shutting down"
                                               : "SIGINT received — shutting down");

  // Shutdown: the engine ends a running session; then every task that uses
  // the database ends, and the database is closed, which writes its log
  // back into the file: state.sqlite alone then holds everything. Work
  // still running after the grace finds the database closed.
  engine.shutdown();
  listener->reset();
  events->close();  // a sender waiting for room gives up at once
  watcher.request_stop();
  watcher.join();
  if (!runtime.stop(kShutdownGrace)) {
    log::warn(kTarget, "shutdown: work still running after the grace — closing the database",
              {{"grace_ms", kShutdownGrace.count()}});
  }
  // Taken even if poisoned: closing is right whatever a failed holder left.
  if (Status closed = db->lock_even_if_poisoned()->close(); !closed.ok()) {
    log::warn(kTarget, "shutdown: closing the database failed",
              {{"error", closed.error().chain()}});
  }
  log::info(kTarget, "vellumtided stopped");
  engine = {};
  session.reset();
  events.reset();
  pairing.reset();
  db.reset();
  return ok_status();
}

}  // namespace vt
