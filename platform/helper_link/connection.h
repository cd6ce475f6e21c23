// The agent's side of the helper link, shaped like a privileged XPC
// mach-service connection: made by service name without any I/O, then
// synchronous sends that always return an object (the peer's reply
// dictionary, or an error object when the peer is missing, refused or went
// away).
//
// On Linux the one known service, "com.vellumtide.helper", is a Unix stream
// socket: VELLUMTIDE_HELPER_SOCKET when set and not empty, else
// /run/vellumtide/helper.sock. Each stream is checked once, on connect,
// with SO_PEERCRED: the helper must run as root or as this process's own
// user. Streams are opened on demand and kept for reuse, so sends from
// several threads run side by side and a helper that restarts is reached
// again on the next send.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/helper_link/message.h"

namespace vt::helper_link {

inline constexpr const char* kHelperService = "com.vellumtide.helper";
inline constexpr const char* kHelperSocketEnv = "VELLUMTIDE_HELPER_SOCKET";
inline constexpr const char* kDefaultHelperSocket = "/run/vellumtide/helper.sock";

// The socket path of the helper service (read afresh on every call).
std::string helper_socket_path();

// True when a helper running as `peer_uid` may serve a client running as
// `own_uid`: root, or the same user.
bool helper_peer_allowed(uint32_t peer_uid, uint32_t own_uid);

// How a send describes a request it refused before anything was sent (a
// message over the frame limit): the text begins with this prefix. Every
// other error object means the helper is missing, refused the stream or
// went away.
inline constexpr std::string_view kLocalRefusalPrefix = "request refused by the helper link: ";
inline bool is_local_refusal(std::string_view description) {
  return description.starts_with(kLocalRefusalPrefix);
}

class Connection {
 public:
  // Null when `service_name` is not a known service or its socket path
  // cannot be a socket address (empty, or too long).
  static std::shared_ptr<Connection> create_privileged(std::string_view service_name);

  explicit Connection(std::string socket_path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `message` and waits for the reply with no time limit.
  Object send_with_reply_sync(const Dictionary& message);

  // Closes every stream; sends in progress end with an error object, later
  // sends fail at once.
  void cancel();

  const std::string& socket_path() const { return socket_path_; }

 private:
  // A connected, checked stream, or an error object's description.
  Result<int> open_stream();
  Result<int> take_stream();
  void finish_stream(int fd, bool reusable);

  const std::string socket_path_;
  std::mutex mu_;
  bool cancelled_ = false;
  std::vector<int> idle_;    // open streams waiting for the next send
  std::set<int> in_flight_;  // streams a send is using now
};

}  // namespace vt::helper_link
