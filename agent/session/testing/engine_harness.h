// Everything an engine test needs, on virtual time: a fresh database, the
// real hosts blocker talking to a fake helper, a fake phone transport, a
// pairing manager on an in-memory keychain, a lid the test sets, and the
// engine's log lines. Events go straight into handle_event; run_for() plays
// the main loop for the events the engine's own timers post.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/db/shared_db.h"
#include "agent/event/agent_event.h"
#include "agent/session/session_manager.h"
#include "agent/session/testing/fake_helper.h"
#include "agent/session/testing/fake_phone_transport.h"
#include "agent/session/testing/memory_keychain.h"
#include "common/testing/fake_clock.h"
#include "common/testing/manual_scheduler.h"

namespace vt::testing {

class EngineHarness {
 public:
  EngineHarness();
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // Builds the engine (loads the relay secret, arms the ticker).
  SessionManager& start_engine();
  SessionManager& engine() { return *engine_; }

  // Pins a phone, so that pushes go to it.
  void pair(const std::string& device_id);

  void handle(AgentEvent event);
  // Handles every event waiting in the channel, in order.
  void pump();
  // Moves virtual time forward by `d`; whenever scheduled work runs, the
  // events it posted are handled before time moves on.
  void run_for(std::chrono::milliseconds d);
  // Takes the waiting events out of the channel without handling them.
  std::vector<AgentEvent> take_events();

  // Shortcuts for common events.
  void phone(v1::Body body, std::optional<int64_t> sent_at_ms = std::nullopt,
             std::optional<std::string> command_id = std::nullopt);
  // Sends a control request through the Ipc event; returns the reply.
  IpcResponse request(CliRequest request);

  // Ways into each state. Grace lengths are set for every trigger.
  void enter_grace(const std::string& process = "claude", uint32_t grace_s = 30);
  void enter_blocking(const std::string& process = "claude");
  void enter_paused(uint32_t pause_s = 600);

  std::string state() const { return std::string(state_text(engine_->state())); }
  // The session_id of a blocking or paused session ("" otherwise).
  std::string session_id() const;

  // A watcher scan that found `process` running and recorded it, from a
  // report without a number (one every forget covers).
  void watcher_saw(const std::string& process);
  // The known names as the watcher's next scan starts from them.
  std::set<std::string> known_names() const;

  std::vector<AuditRow> audit_rows();    // oldest first
  std::vector<std::string> audit_ops();  // oldest first
  std::optional<SessionRow> session_row(const std::string& session_id);

  // Log lines so far ("LEVEL target: message k=v ..."), no colour.
  std::vector<std::string> logs() const;
  // True when some line contains `text`.
  bool logged(const std::string& text) const;
  size_t count_logged(const std::string& text) const;
  void clear_records();  // logs, helper requests, pushes

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<ManualScheduler> scheduler;
  SharedDb db;
  std::unique_ptr<FakeHelper> helper;
  std::shared_ptr<HostsBlocker> hosts;
  EventSender events;
  std::shared_ptr<MemoryKeychainStore> keychain_store;
  std::shared_ptr<PairingManager> pairing;
  KnownProcessSet known;
  std::shared_ptr<FakePhoneTransport> phones;
  // When set before start_engine(), the engine pushes through this instead
  // of `phones` (tests of a real transport behind the engine).
  std::shared_ptr<PhoneTransport> transport;
  std::atomic<bool> lid_flag{false};
  std::optional<bool> lid_reading = false;
  int sleep_acks = 0;
  std::string dir;

 private:
  std::unique_ptr<SessionManager> engine_;
  struct LogSink;
  std::shared_ptr<LogSink> log_;
};

// A Command as a phone would send it.
v1::Command phone_command(v1::Body body, int64_t sent_at_ms, std::string command_id);

}  // namespace vt::testing
