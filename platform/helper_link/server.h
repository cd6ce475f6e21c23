// The serving side of the helper link, for the stand-in helper program:
// a listening Unix stream socket, one thread per connection, each request
// frame answered by a handler that also sees who the caller is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/helper_link/message.h"

namespace vt::helper_link {

// Who is at the other end of a connection (from SO_PEERCRED).
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// Answers one request. `request` is an error when the frame's body is not a
// JSON object. Runs on the connection's thread; connections run side by side.
using RequestHandler =
    std::function<Dictionary(const PeerCredentials& peer, const Result<Dictionary>& request)>;

class Server {
 public:
  // Binds and listens at `socket_path`. Missing parent directories are made
  // (0755). A leftover socket nobody serves is replaced; a live one, or a
  // path that is not a socket, is an error. The socket file gets mode 0666:
  // callers are checked per connection, by their credentials.
  static Result<std::unique_ptr<Server>> listen(const std::string& socket_path);

  // Stops, waits for the connection threads, and removes the socket file
  // when it is still the one this server made.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until stop(). An accept failure other
  // than a transient one ends it with that error.
  Status serve(const RequestHandler& handler);

  // Ends serve() and every connection. Safe from any thread and from a
  // signal handler.
  void stop();

  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  Server(std::string socket_path, int listen_fd, int wake_read, int wake_write, uint64_t inode);
  void reap_finished();
  void close_all_connections();

  const std::string socket_path_;
  const int listen_fd_;
  const int wake_read_;
  const int wake_write_;
  const uint64_t inode_;
  std::atomic<bool> stopping_{false};
  std::mutex conns_mu_;
  std::list<Conn> conns_;
};

// Makes SIGTERM and SIGINT stop `server` (one server per process) and
// ignores SIGPIPE.
Status stop_on_termination_signals(Server& server);

}  // namespace vt::helper_link
