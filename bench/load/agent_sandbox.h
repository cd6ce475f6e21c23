// What the control-socket benches share: the real agent (and the stand-in
// helper, when built) in a throw-away HOME, a bare framed echo server as the
// floor, and one request on its own connection, as the tool sends it.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "common/protocol/messages.h"

namespace vt::bench {

using Local = asio::local::stream_protocol;

// Connects, writes `frame` and reads one reply frame into `reply`. False
// (with `why`) when the connection failed or ended without a whole reply.
bool exchange(asio::io_context& io, const Local::endpoint& ep, const std::string& frame,
              std::string* reply, std::string* why);

// The frame of one request.
std::string request_frame(const CliRequest& request);

// The floor: the same framing and one connection per request, no agent
// behind it; each frame is echoed back.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  asio::awaitable<void> accept_loop();

  asio::io_context io_;
  Local::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The sandbox hosts file as it starts; once every block is lifted it reads
// so again.
inline constexpr std::string_view kSandboxHosts = "127.0.0.1 localhost\n::1 localhost\n";

// The agent and the stand-in helper in a throw-away HOME with an empty
// process list, an open lid and a sandbox hosts file.
class AgentSandbox {
 public:
  // `bin_dir` holds vellumtided (and vellumtide-helper, vellumtide).
  explicit AgentSandbox(std::string bin_dir, std::string name = "agent_bench");
  ~AgentSandbox();
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;

  // Starts both and waits until the agent answers get_version; false (with
  // the reason on standard error) when it does not.
  bool start();
  // Ends a session left running, stops agent and helper, keeps the final
  // hosts text and removes the directory. helper_used() is false afterwards.
  void stop();
  // Kills both children at once (a watchdog's last resort).
  void kill_all();

  // The environment the agent runs with (for running the tool beside it).
  const std::vector<std::string>& env() const { return env_; }
  std::string socket_path() const;
  std::string echo_path() const;
  // A path for scratch files inside the sandbox.
  std::string scratch(const std::string& name) const;
  int agent_pid() const { return agent_pid_; }
  bool agent_running() const;
  bool helper_used() const { return helper_pid_ > 0; }
  const std::string& final_hosts() const { return final_hosts_; }
  std::string agent_log_tail() const;

 private:
  bool fail(const std::string& why);
  std::string hosts_path() const;
  std::string helper_socket() const;
  std::string agent_log() const;

  std::string bin_;
  std::string name_;
  std::string root_;
  std::vector<std::string> env_;
  int agent_pid_ = -1;
  int helper_pid_ = -1;
  std::string final_hosts_;
};

// The directory of the built programs: VT_BINARY_DIR/bin, else bin/ beside
// this program's directory.
std::string default_bin_dir();

}  // namespace vt::bench
