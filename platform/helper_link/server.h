// The serving side of the helper link, for the stand-in privileged helper:
// a listening Unix stream socket served by one thread, which reads every
// connection without blocking and carries out one request at a time.
//
// Because the helper runs as root and its socket is open to every local
// user, nobody can stall it or starve the agent:
// - a caller is checked (SO_PEERCRED) when its connection is accepted, and a
//   refused one is closed before anything is read from it;
// - each user holds at most kMaxConnectionsPerUser connections, so the
//   slots of one user can never be taken by another;
// - a request must arrive whole within a time limit (5 s) of its first byte;
// - a frame announcing more than kMaxFrameBytes is never read, and a body's
//   buffer grows only with the bytes that arrive.
// Complete requests are handled in the order their connections were
// accepted, each to its end before the next begins.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/helper_link/message.h"

namespace vt::helper_link {

// Who is at the other end of a connection (from SO_PEERCRED).
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// Connections one user may hold open at once; more are closed on arrival.
inline constexpr size_t kMaxConnectionsPerUser = 16;
// Connections served at once over all users.
inline constexpr size_t kMaxConnections = 256;
// Time from the first byte of a request to its last.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{5000};

// Answers one request. `request` is an error when the frame's body is not a
// JSON object. Runs on the serving thread, one request at a time.
using RequestHandler =
    std::function<Dictionary(const PeerCredentials& peer, const Result<Dictionary>& request)>;

struct ServePolicy {
  // Whether to serve a caller; a refused caller's connection is closed at
  // once. Null serves everyone.
  std::function<bool(const PeerCredentials&)> admit;
  // Receives a line for connections closed by the limits (too many, too
  // slow, oversized). Repeats for one user are reported at 1, 10, 100, ...
  std::function<void(const std::string&)> notice;
  std::chrono::milliseconds request_time_limit = kRequestTimeLimit;
};

class Server {
 public:
  // Binds and listens at `socket_path`. Missing parent directories are made
  // (0755). A leftover socket nobody serves is replaced; a live one, or a
  // path that is not a socket, is an error. The socket file gets mode 0666:
  // callers are checked per connection, by their credentials.
  static Result<std::unique_ptr<Server>> listen(const std::string& socket_path);

  // Stops, closes every connection, and removes the socket file when it is
  // still the one this server made.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until stop(). An accept failure other
  // than a transient one ends it with that error. A handler that throws
  // gets its caller's connection closed without a reply.
  Status serve(const RequestHandler& handler, const ServePolicy& policy = {});

  // While a handler runs: true when the caller of its request has closed its
  // connection, so that nobody will read the reply.
  bool caller_gone() const;

  // Ends serve(). Safe from any thread and from a signal handler.
  void stop();

  const std::string& socket_path() const { return socket_path_; }

 private:
  // One accepted connection and the request it is receiving.
  struct Conn {
    int fd = -1;
    PeerCredentials peer;
    unsigned char header[4] = {};
    size_t header_got = 0;
    uint32_t body_length = 0;
    std::string body;
    // Set while a request is arriving: when its first byte came.
    std::optional<std::chrono::steady_clock::time_point> started;
  };
  Server(std::string socket_path, int listen_fd, int wake_read, int wake_write, uint64_t inode);

  // Accepts what waits; false when out of descriptors or memory for now.
  Result<bool> accept_pending(const ServePolicy& policy);
  // Reads what has arrived; true while the connection stays open.
  bool pump(Conn& c, const RequestHandler& handler, const ServePolicy& policy);
  bool answer(Conn& c, const RequestHandler& handler);
  void close_conn(uint64_t seq);
  void close_expired(const ServePolicy& policy);
  // Milliseconds until the next request's time limit runs out; -1: none.
  int next_deadline_ms(const ServePolicy& policy) const;
  void notice(const ServePolicy& policy, const std::string& kind, uint32_t uid,
              const std::string& text);

  const std::string socket_path_;
  const int listen_fd_;
  const int wake_read_;
  const int wake_write_;
  const uint64_t inode_;
  std::atomic<bool> stopping_{false};
  // Keyed by accept order.
  std::map<uint64_t, Conn> conns_;
  std::map<uint32_t, size_t> per_user_;
  std::map<std::pair<std::string, uint32_t>, uint64_t> notices_;
  uint64_t next_seq_ = 0;
  int current_fd_ = -1;
};

// Makes SIGTERM and SIGINT stop `server` (one server per process) and
// ignores SIGPIPE.
Status stop_on_termination_signals(Server& server);

}  // namespace vt::helper_link
