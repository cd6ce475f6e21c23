#include "agent/main/agent_main.h"

#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/db/shared_db.h"
#include "agent/event/agent_event.h"
#include "agent/hosts/hosts_blocker.h"
#include "agent/ipc/ipc_server.h"
#include "agent/mac_power/mac_power.h"
#include "agent/main/main_loop.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/session/relay_secret.h"
#include "agent/session/session_manager.h"
#include "agent/transport/phone_transport.h"
#include "agent/triggers/refresh.h"
#include "agent/updater/update_check.h"
#include "agent/watcher/process_watcher.h"
#include "common/log.h"
#include "common/paths.h"
#include "platform/fs/files.h"
#include "platform/signals/signals.h"

namespace vt {
namespace {

constexpr const char* kTarget = "vellumtided";

// Start-up repair of sessions left open by a crash, under one hold of the
// lock (a poisoned lock throws: fatal here). Returns the ids of the closed
// sessions whose Mac block was in force, so that it can be lifted once the
// hosts blocker exists.
std::vector<std::string> repair_sessions(const SharedDb& db) {
  auto guard = db->lock();
  std::vector<std::string> still_blocked = guard->open_mac_blocked_sessions().value_or({});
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
  // A failed close leaves the sessions open; their blocks are lifted anyway.
  return still_blocked;
}

// Lifts the hosts block of sessions a crash left in force: nothing else
// would, since no session is left to end.
void restore_orphan_blocks(HostsBlocker& hosts, const std::vector<std::string>& session_ids) {
  for (const std::string& id : session_ids) {
    Status restored = hosts.restore(id);
    if (!restored.ok()) {
      log::warn(kTarget, "startup: restoring hosts for orphan session failed",
                {{"session_id", id}, {"error", restored.error().message()}});
    }
  }
}

}  // namespace

Status agent_main(Runtime& runtime) {
  // 1. Logging.
  log::init_from_env();
  log::info(kTarget, std::string("vellumtided v") + kAgentVersion + " starting");

  // The web site's address and key: a bad override ends start-up before
  // anything is created.
  auto site = site_config_from_env();
  if (!site.ok()) return site.error();

  // 2. The data directory; private because the database holds the relay
  // secret.
  VT_TRY(fs::create_private_dir(paths::data_dir(), 0700));

  // 3./4. The database, wrapped into the one SharedDb.
  auto opened = Db::open(paths::db_path());
  if (!opened.ok()) return opened.error();
  SharedDb db = std::make_shared<PoisonMutex<Db>>(std::move(opened).value());

  // 5.
  log::info(kTarget, "database ready at " + paths::db_path());

  // 6. Start-up repair.
  const std::vector<std::string> orphan_blocks = repair_sessions(db);

  // 7. Device identity.
  auto loaded = PairingManager::load_device_identity();
  if (!loaded.ok()) {
    log::error(kTarget, "pairing manager failed to initialise",
               {{"error", loaded.error().message()}});
    return loaded.error();
  }
  std::shared_ptr<PairingManager> pairing = std::move(loaded).value();
  log::info(kTarget, "device identity ready", {{"mac_uuid", pairing->mac_uuid()}});

  // 8. Relay-secret bootstrap: spawned here by the phone-link code (mac_uuid, db clone).

  // 9. The main event channel.
  EventSender events = std::make_shared<EventChannel>(kEventChannelCapacity);

  // 10. The hosts blocker; then the blocks that the repaired sessions left.
  auto hosts = std::make_shared<HostsBlocker>(db);
  restore_orphan_blocks(*hosts, orphan_blocks);
  KnownProcessSet known_processes = std::make_shared<PoisonMutex<std::set<std::string>>>();

  // 11. The session engine (its ticker starts now) and the main loop's seam.
  SessionEnv session_env;
  session_env.clock = std::make_shared<SystemClock>();
  session_env.scheduler = runtime.scheduler();
  session_env.power = {mac_power::lid_flag, mac_power::lid_closed, mac_power::ack_sleep};
  session_env.transport = std::make_shared<OfflinePhoneTransport>();
  session_env.keychain = relay_secret_keychain();
  auto session = std::make_shared<SessionManager>(db, hosts, events, pairing, known_processes,
                                                  std::move(session_env));
  EventHandler engine{
      [session](AgentEvent ev) { session->handle_event(std::move(ev)); },
      [session] { session->shutdown(); },
  };

  // 12. The process watcher, on its own thread for the life of the process.
  if (Status spawned = ProcessWatcher::spawn(events, db, known_processes); !spawned.ok()) {
    return spawned.error().context("failed to spawn process-watcher thread");
  }

  // 13. The control socket server, on the runtime's workers.
  ipc_server_task(runtime, paths::socket_path(), events);

  // 14. Sleep, wake and lid observation: threads "mac-power" and "clamshell-watch".
  VT_TRY(mac_power::install(events));

  // 15. transport_listeners_task: spawned here.

  // 16./17. The two feeds of the web site.
  spawn_trigger_list_refresh(runtime, db, *site);
  spawn_update_checker(runtime, db, *site);

  // 18. SIGTERM listener; until here SIGTERM ends the process at once.
  PendingSignals pending(events);
  auto listener = signals::SignalListener::create([&pending](signals::Signal s) {
    pending.raise(s == signals::Signal::kTerm ? StopSignal::kTerm : StopSignal::kInt);
  });
  if (!listener.ok()) return listener.error();
  VT_TRY((*listener)->listen(signals::Signal::kTerm));

  // 19. Ready. SIGINT is caught from the loop's first wait on; taking it
  // just before the ready line means a SIGINT sent once "ready" is seen is
  // always noticed.
  VT_TRY((*listener)->listen(signals::Signal::kInt));
  log::info(kTarget, "vellumtided ready");
  std::mt19937 rng{std::random_device{}()};
  const StopSignal stop = run_main_loop(*events, pending, engine.handle_event, rng);
  log::info(kTarget, stop == StopSignal::kTerm ? "SIGTERM received — shutting down"
                                               : "SIGINT received — shutting down");

  // Shutdown: the engine ends a running session, then everything is
  // released in order (listener, engine, channel, pairing, database).
  engine.shutdown();
  log::info(kTarget, "vellumtided stopped");
  listener->reset();
  engine = {};
  session.reset();
  events.reset();
  pairing.reset();
  db.reset();
  return ok_status();
}

}  // namespace vt
