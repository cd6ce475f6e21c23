/*
 * Runs an agent process, and a helper when its binary exists, inside a temporary directory, and
 * provides the socket client and echo server used to measure it. AgentSandbox::start() lays out
 * the files, launches the helper before the agent, then polls through exchange() until a request
 * succeeds. stop() undoes this in reverse and keeps the hosts text before deleting the directory.
 * Both paths depend on root_ and the two pids, which also record what is left to clean up.
 * EchoServer works apart from the sandbox, on its own io_context and threads.
 */
#include "bench/load/agent_sandbox.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/load/bench_process.h"
#include "common/protocol/frame.h"

namespace vt::bench {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Applied separately to the helper's socket and to the agent's first answer, so start() may wait
// about twice this long. The timeout text in start() spells out the 30 s and must change with it.
constexpr auto kStartLimit = std::chrono::seconds(30);

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, which lets fail() ask for the agent's log
// before the agent has written one.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for_path(const std::string& p) {
  const auto deadline = SteadyClock::now() + kStartLimit;
  while (SteadyClock::now() < deadline) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The socket is taken by value so that it lives in the coroutine frame; each return closes it, and
// a client still waiting sees end of file. The length is checked before the buffer is sized from
// it. A body of 16 bytes makes a 20-byte frame, sent back with its prefix unchanged.
asio::awaitable<void> echo(Local::socket sock) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::array<uint8_t, 4> prefix{};
  co_await asio::async_read(sock, asio::buffer(prefix), token);
  if (ec) co_return;
  const uint32_t len = decode_frame_len(prefix);
  if (len > kMaxIpcFrameLen) co_return;
  std::string frame(4 + len, '\0');
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  co_await asio::async_read(sock, asio::buffer(frame.data() + 4, len), token);
  if (ec) co_return;
  co_await asio::async_write(sock, asio::buffer(frame), token);
}

}  // namespace

// Blocking calls throughout, so `io` never has to be run. The first error skips the remaining
// steps and reaches `why`. `*reply` is resized before the body is read, so its content counts only
// when the result is true.
bool exchange(asio::io_context& io, const Local::endpoint& ep, const std::string& frame,
              std::string* reply, std::string* why) {
  std::error_code ec;
  Local::socket sock(io);
  sock.connect(ep, ec);
  if (!ec) asio::write(sock, asio::buffer(frame), ec);
  std::array<uint8_t, 4> prefix{};
  if (!ec) asio::read(sock, asio::buffer(prefix), ec);
  if (!ec) {
    reply->assign(decode_frame_len(prefix), '\0');
    asio::read(sock, asio::buffer(*reply), ec);
  }
  if (ec) *why = ec.message();
  return !ec;
}

std::string request_frame(const CliRequest& request) {
  return make_frame(serialize_cli_request(request).value());
}

EchoServer::EchoServer(const std::string& path) : acceptor_(io_, Local::endpoint(path)) {
  // Queued before the threads start: run() returns at once on a context with no work, and the
  // threads would end without serving anyone.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  // hardware_concurrency() may return 0 when the count is unknown; the minimum of two covers that
  // as well.
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The threads must be joined before the members go, since they run on io_. Connections still open
// are dropped, not drained.
EchoServer::~EchoServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<void> EchoServer::accept_loop() {
  for (;;) {
    // One strand per connection: its handlers never overlap, while different connections still
    // spread over the threads.
    auto strand = asio::make_strand(io_);
    Local::socket sock(strand);
    std::error_code ec;
    co_await acceptor_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(strand, echo(std::move(sock)), asio::detached);
  }
}

AgentSandbox::AgentSandbox(std::string bin_dir, std::string name)
    : bin_(std::move(bin_dir)), name_(std::move(name)) {}

AgentSandbox::~AgentSandbox() {
  stop();
}

// A failed start leaves whatever was already created in place; stop(), at the latest from the
// destructor, cleans it up.
bool AgentSandbox::start() {
  auto dir = make_temp_dir("vt-bench-");
  if (!dir.ok()) return fail(dir.error().message());
  root_ = *dir;
  const fs::path root(root_);
  fs::create_directories(root / "home");
  fs::create_directories(root / "bin");
  // An empty process list: trigger processes running on this machine must
  // not start sessions of their own during the runs.
  write_file(root / "bin" / "ps", "#!/bin/sh\nexit 0\n");
  fs::permissions(root / "bin" / "ps", fs::perms::owner_all);
  write_file(root / "lid", "state: open\n");
  write_file(hosts_path(), std::string(kSandboxHosts));

  const std::string agent = (fs::path(bin_) / "vellumtided").string();
  const std::string helper = (fs::path(bin_) / "vellumtide-helper").string();
  if (!fs::exists(agent)) return fail("no agent at " + agent + " (build vellumtided first)");
  if (fs::exists(helper)) {
    auto pid = spawn({helper, "--hosts-file", hosts_path(), "--socket", helper_socket(),
                      "--allow-uid", std::to_string(own_uid())},
                     {"PATH=/usr/bin:/bin"}, (root / "helper.log").string());
    if (!pid.ok()) return fail(pid.error().message());
    // Stored before the wait, so that a helper that never opens its socket is still terminated by
    // stop().
    helper_pid_ = *pid;
    if (!wait_for_path(helper_socket())) return fail("the helper did not start");
  } else {
    std::printf("note: no stand-in helper at %s; sessions run with failing hosts calls\n",
                helper.c_str());
  }
  // The sandbox's bin directory comes first in PATH so that the stub `ps` is found ahead of the
  // system's.
  env_ = {
      "HOME=" + (root / "home").string(),
      "PATH=" + (root / "bin").string() + ":/usr/bin:/bin",
      "NO_COLOR=1",
      "VELLUMTIDE_SOCKET=" + socket_path(),
      "VELLUMTIDE_HELPER_SOCKET=" + helper_socket(),
      "VELLUMTIDE_HOSTS_FILE=" + hosts_path(),
      "VELLUMTIDE_KEYCHAIN_DIR=" + (root / "keychain").string(),
      "VELLUMTIDE_LID_STATE=" + (root / "lid").string(),
      "VELLUMTIDE_POWER_EVENTS=" + (root / "power.sock").string(),
      // The web site's feeds: a loopback port nobody serves.
      "VELLUMTIDE_SITE_URL=http://127.0.0.1:1",
      // A closed loopback port: the relay registration stays local.
      "VELLUMTIDE_RELAY_URL=http://127.0.0.1:1",
      // The phones' listener on a port of the system's choosing.
      "VELLUMTIDE_PHONE_PORT=0",
  };
  auto pid = spawn({agent}, env_, agent_log());
  if (!pid.ok()) return fail(pid.error().message());
  agent_pid_ = *pid;
  // Ready once get_version is answered.
  const auto deadline = SteadyClock::now() + kStartLimit;
  asio::io_context io;
  const std::string frame = request_frame(cli_request::GetVersion{});
  while (SteadyClock::now() < deadline) {
    std::string reply, why;
    // The socket file can exist before the agent accepts connections, so a failed exchange just
    // means another round.
    if (fs::exists(socket_path()) &&
        exchange(io, Local::endpoint(socket_path()), frame, &reply, &why)) {
      auto parsed = deserialize_ipc_response(reply);
      if (parsed.ok() && parsed->success) return true;
    }
    if (!running(agent_pid_)) return fail("the agent ended during start-up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the agent did not answer within 30 s");
}

// The session is ended while the helper still runs, because the agent's hosts calls go through it.
// The reply is ignored: having no session to stop is fine here. Each process gets a grace period
// before it is killed.
void AgentSandbox::stop() {
  if (agent_pid_ > 0) {
    asio::io_context io;
    std::string reply, why;
    (void)exchange(io, Local::endpoint(socket_path()), request_frame(cli_request::Stop{}), &reply,
                   &why);
    terminate(agent_pid_);
    if (!wait_exit(agent_pid_, std::chrono::seconds(20))) {
      kill_now(agent_pid_);
      (void)wait_exit(agent_pid_, std::chrono::seconds(5));
    }
    agent_pid_ = -1;
  }
  if (helper_pid_ > 0) {
    terminate(helper_pid_);
    if (!wait_exit(helper_pid_, std::chrono::seconds(5))) {
      kill_now(helper_pid_);
      (void)wait_exit(helper_pid_, std::chrono::seconds(5));
    }
    helper_pid_ = -1;
  }
  if (!root_.empty()) {
    // Read after both processes were told to end, so late edits are included, and before the
    // directory disappears.
    final_hosts_ = read_file(hosts_path());
    std::error_code ec;
    fs::remove_all(root_, ec);
    // Makes a second stop(), such as the destructor's, skip this block; otherwise it would
    // overwrite final_hosts_ with empty text.
    root_.clear();
  }
}

void AgentSandbox::kill_all() {
  kill_now(agent_pid_);
  kill_now(helper_pid_);
}

// Like the other paths, built from root_, so it points into the sandbox only between start() and
// stop().
std::string AgentSandbox::socket_path() const {
  return (fs::path(root_) / "agent.sock").string();
}
std::string AgentSandbox::echo_path() const {
  return (fs::path(root_) / "echo.sock").string();
}
std::string AgentSandbox::scratch(const std::string& name) const {
  return (fs::path(root_) / name).string();
}
bool AgentSandbox::agent_running() const {
  return agent_pid_ > 0 && running(agent_pid_);
}
std::string AgentSandbox::agent_log_tail() const {
  const std::string text = read_file(agent_log());
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

bool AgentSandbox::fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
  if (!root_.empty()) std::fprintf(stderr, "%s\n", agent_log_tail().c_str());
  return false;
}
std::string AgentSandbox::hosts_path() const {
  return (fs::path(root_) / "hosts").string();
}
std::string AgentSandbox::helper_socket() const {
  return (fs::path(root_) / "helper.sock").string();
}
std::string AgentSandbox::agent_log() const {
  return (fs::path(root_) / "agent.log").string();
}

// A non-empty VT_BINARY_DIR wins. Otherwise a program at /b/bench/x gives /b/bin; if the link
// cannot be read, the result is relative to the working directory.
std::string default_bin_dir() {
  if (const char* b = std::getenv("VT_BINARY_DIR"); b && *b) return (fs::path(b) / "bin").string();
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "build/bin" : (self.parent_path().parent_path() / "bin").string();
}

}  // namespace vt::bench
