/*
 * Drives a real SessionManager from the test's own thread, over a temporary database and fakes for
 * the clock, the helper and the phone. The constructor builds the parts around the engine;
 * start_engine() must come before any call that handles an event or reads the state. Events reach
 * the engine directly through handle(), or from the channel through pump(). run_for() alternates
 * between due timers and pump(), so that the events of one timer are handled before the clock
 * moves to the next.
 */
#include "agent/session/testing/engine_harness.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "agent/hosts/hosts_blocker.h"
#include "agent/pairing/pairing_manager.h"
#include "agent/session/uuid.h"
#include "common/log.h"

namespace vt::testing {

// Held by both the harness and the log callback, so the callback cannot be left with a destroyed
// buffer.
struct EngineHarness::LogSink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

namespace {

// A memory-backed directory when the system has one: the database syncs
// every commit, which costs milliseconds each on a disk.
std::filesystem::path temp_root() {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  if (std::filesystem::is_directory(shm, ec)) {
    auto probe = shm / ("vt-probe-" + std::to_string(std::random_device{}()));
    // Being a directory is not enough: only a successful create shows that this process can write
    // there.
    if (std::filesystem::create_directory(probe, ec)) {
      std::filesystem::remove(probe, ec);
      return shm;
    }
  }
  return std::filesystem::temp_directory_path();
}

std::string make_temp_dir() {
  static const std::filesystem::path root = temp_root();
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto dir = root / ("vt-engine-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // False for a name that already exists, so a directory is not shared with another harness or
    // process; a new name is tried instead.
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
  }
  throw std::runtime_error("cannot make a temporary directory");
}

// Making a database from scratch commits every seed row on its own; one
// template per test process, copied for each harness, keeps tests fast.
Result<Db> open_seeded_copy(const std::string& path, std::shared_ptr<const Clock> clock) {
  // Built at the first call and deleted at process exit. The constructor cannot return a Result,
  // so it throws; the static then stays unbuilt and the next call tries again.
  struct Template {
    Template() : dir(make_temp_dir()), file(dir + "/template.sqlite") {
      auto made = Db::open(file, std::make_shared<FakeClock>());
      if (!made.ok()) throw std::runtime_error("db template: " + made.error().message());
      // The connection closes here, folding its journal into the file.
    }
    ~Template() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string file;
  };
  static const Template tmpl;
  std::error_code ec;
  std::filesystem::copy_file(tmpl.file, path, ec);
  if (ec) return Error("copy db template: " + ec.message());
  return Db::open(path, std::move(clock));
}

}  // namespace

v1::Command phone_command(v1::Body body, int64_t sent_at_ms, std::string command_id) {
  return v1::Command{std::move(command_id), std::move(body), sent_at_ms};
}

EngineHarness::EngineHarness()
    : clock(std::make_shared<FakeClock>()),
      scheduler(std::make_shared<ManualScheduler>(clock)),
      helper(std::make_unique<FakeHelper>()),
      events(std::make_shared<EventChannel>(kEventChannelCapacity)),
      keychain_store(std::make_shared<MemoryKeychainStore>()),
      known(std::make_shared<PoisonMutex<KnownProcesses>>()),
      phones(std::make_shared<FakePhoneTransport>()),
      dir(make_temp_dir()),
      log_(std::make_shared<LogSink>()) {
  log::init(log::EnvSettings{"dev", std::nullopt, "1"});
  log::set_output_for_test([sink = log_](const std::string& line) {
    std::lock_guard<std::mutex> g(sink->mu);
    sink->lines.push_back(line);
  });
  auto opened = open_seeded_copy(dir + "/state.sqlite", clock);
  if (!opened.ok()) throw std::runtime_error("db: " + opened.error().message());
  db = std::make_shared<PoisonMutex<Db>>(std::move(opened).value());
  hosts = std::make_shared<HostsBlocker>(db);
  auto loaded = PairingManager::load_device_identity(keychain_store);
  if (!loaded.ok()) throw std::runtime_error("pairing: " + loaded.error().message());
  pairing = std::move(loaded).value();
}

EngineHarness::~EngineHarness() {
  // The engine goes first, because its power callbacks point into this object. Timers still
  // waiting are dropped next, and hosts goes before the helper it talks to. db is still open when
  // the directory is removed, which POSIX allows.
  engine_.reset();
  scheduler->clear();
  log::set_output_for_test({});
  hosts.reset();
  helper.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

SessionManager& EngineHarness::start_engine() {
  SessionEnv env;
  env.clock = clock;
  env.scheduler = scheduler;
  // Read at each call, so a test can change the lid while the engine runs.
  env.power.lid_flag = [this] { return lid_flag.load(); };
  env.power.read_lid = [this] { return lid_reading; };
  env.power.ack_sleep = [this] { ++sleep_acks; };
  env.transport = transport ? transport : std::shared_ptr<PhoneTransport>(phones);
  env.keychain = relay_secret_keychain(keychain_store);
  // On a second call the new engine is built before the old one is destroyed, so both exist for a
  // moment on the same database and channel.
  engine_ = std::make_unique<SessionManager>(db, hosts, events, pairing, known, std::move(env));
  return *engine_;
}

void EngineHarness::pair(const std::string& device_id) {
  Status added = pairing->add_peer_cert(device_id, {0x30, 0x01, 0x00});
  if (!added.ok()) throw std::runtime_error("pair: " + added.error().message());
}

void EngineHarness::handle(AgentEvent event) {
  engine_->handle_event(std::move(event));
}

void EngineHarness::pump() {
  while (auto ev = events->try_recv()) engine_->handle_event(std::move(*ev));
}

void EngineHarness::run_for(std::chrono::milliseconds d) {
  // Waiting events may arm timers, so they are handled before the first due time is read.
  pump();
  for (;;) {
    auto next = scheduler->next_due_in();
    // Work due exactly at the end still runs. With timers due in 5 s and 20 s and d = 30 s, time
    // moves by 5, 15 and then 10 s.
    if (!next || *next > d) break;
    scheduler->advance(*next);
    d -= *next;
    pump();
  }
  scheduler->advance(d);
  pump();
}

std::vector<AgentEvent> EngineHarness::take_events() {
  std::vector<AgentEvent> out;
  while (auto ev = events->try_recv()) out.push_back(std::move(*ev));
  return out;
}

void EngineHarness::phone(v1::Body body, std::optional<int64_t> sent_at_ms,
                          std::optional<std::string> command_id) {
  handle(
      event::PhoneCommand{phone_command(std::move(body), sent_at_ms.value_or(clock->now_unix_ms()),
                                        command_id.value_or(new_uuid_v4()))});
}

IpcResponse EngineHarness::request(CliRequest request) {
  // The engine has to answer within handle_event: take() follows on the same thread, with no
  // pump() in between.
  auto [tx, rx] = OneShot<IpcResponse>::make();
  handle(event::Ipc{std::move(request), std::move(tx)});
  auto reply = rx.take();
  if (!reply) throw std::runtime_error("no reply to the control request");
  return std::move(*reply);
}

void EngineHarness::enter_grace(const std::string& process, uint32_t grace_s) {
  // The lock is a temporary that ends with this condition, so the engine can lock the database
  // again in handle() below.
  if (!db->lock()->set_grace_all(grace_s).ok()) throw std::runtime_error("set_grace_all failed");
  handle(event::ProcessDetected{process});
  if (state() != "grace_period") throw std::runtime_error("not in grace_period: " + state());
}

void EngineHarness::enter_blocking(const std::string& process) {
  // A grace of 0 still passes through grace_period, because the timer fires only when the
  // scheduler runs; run_for(0) then runs it and handles its event.
  enter_grace(process, 0);
  run_for(std::chrono::milliseconds(0));
  if (state() != "blocking_active") throw std::runtime_error("not blocking: " + state());
}

void EngineHarness::enter_paused(uint32_t pause_s) {
  enter_blocking();
  phone(v1::PauseBlocking{pause_s});
  if (state() != "paused") throw std::runtime_error("not paused: " + state());
}

std::string EngineHarness::session_id() const {
  // Unblocking carries an id too, but gives an empty string here.
  if (auto* a = std::get_if<session_state::BlockingActive>(&engine_->state())) return a->session_id;
  if (auto* p = std::get_if<session_state::Paused>(&engine_->state())) return p->session_id;
  return "";
}

void EngineHarness::watcher_saw(const std::string& process) {
  auto k = known->lock();
  k->start_scan();
  k->finish_scan({{process, 0}}, {});
}

std::set<std::string> EngineHarness::known_names() const {
  return known->lock()->seen();
}

std::vector<AuditRow> EngineHarness::audit_rows() {
  // A second connection, so that rows come in insertion order (the agent's
  // own query orders by timestamp only, and virtual time often stands still).
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((dir + "/state.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must still be closed.
    sqlite3_close(raw);
    throw std::runtime_error("cannot open the database read-only");
  }
  sqlite3_stmt* st = nullptr;
  std::vector<AuditRow> out;
  if (sqlite3_prepare_v2(
          raw, "SELECT timestamp, session_id, operation, detail FROM audit_log ORDER BY id", -1,
          &st, nullptr) == SQLITE_OK) {
    auto text = [st](int col) -> std::optional<std::string> {
      // For NULL, sqlite3_column_text returns a null pointer, which std::string must not be given.
      if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)));
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(AuditRow{sqlite3_column_int64(st, 0), text(1), *text(2), text(3)});
    }
  }
  // A failed prepare leaves st null, which finalize accepts, and the result empty. sqlite3_close
  // refuses while a statement is open, so this comes first.
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return out;
}

std::vector<std::string> EngineHarness::audit_ops() {
  std::vector<std::string> out;
  for (const AuditRow& r : audit_rows()) out.push_back(r.operation);
  return out;
}

std::optional<SessionRow> EngineHarness::session_row(const std::string& session_id) {
  auto row = db->lock()->get_session(session_id);
  if (!row.ok()) throw std::runtime_error("session: " + row.error().message());
  return *row;
}

std::vector<std::string> EngineHarness::logs() const {
  std::lock_guard<std::mutex> g(log_->mu);
  return log_->lines;
}

bool EngineHarness::logged(const std::string& text) const {
  return count_logged(text) > 0;
}

size_t EngineHarness::count_logged(const std::string& text) const {
  size_t n = 0;
  for (const std::string& line : logs()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void EngineHarness::clear_records() {
  {
    std::lock_guard<std::mutex> g(log_->mu);
    log_->lines.clear();
  }
  // The helper must still exist. A failure set on it stays in force, and waiting events and audit
  // rows are kept.
  helper->clear();
  phones->clear();
}

}  // namespace vt::testing
