/*
 * Carries out request-and-reply exchanges with the helper over Unix stream sockets, one frame out
 * and one frame back on a stream that no other send is using. A send takes an idle stream or
 * connects a new one, then hands it back to be kept or closed. mu_ guards the cancelled flag and
 * both stream sets but is not held while connecting, writing or reading, so one slow reply does
 * not hold up other sends. cancel() is final, since nothing clears the flag.
 */
#include "platform/helper_link/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/helper_link/frame_io.h"

namespace vt::helper_link {
namespace {

// Idle streams kept for reuse; more are closed after their send.
constexpr size_t kMaxIdleStreams = 4;

std::string errno_text(int err) {
  return std::strerror(err);
}

// An idle stream whose peer hung up (or sent something unasked) is unusable.
bool idle_stream_alive(int fd) {
  // With a zero timeout poll returns at once: 0 means nothing happened, while an event (1) or a
  // failed poll (-1) makes the caller drop the stream.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

}  // namespace

std::string helper_socket_path() {
  const char* env = std::getenv(kHelperSocketEnv);
  if (env != nullptr && *env != '\0') return env;
  return kDefaultHelperSocket;
}

bool helper_peer_allowed(uint32_t peer_uid, uint32_t own_uid) {
  return peer_uid == 0 || peer_uid == own_uid;
}

std::shared_ptr<Connection> Connection::create_privileged(std::string_view service_name) {
  if (service_name != kHelperService) return nullptr;
  std::string path = helper_socket_path();
  // sun_path holds 108 bytes on Linux and needs a closing NUL, so a path of 107 bytes passes and
  // one of 108 does not. The memcpy in open_stream relies on this bound.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return nullptr;
  if (path.find('\0') != std::string::npos) return nullptr;
  return std::make_shared<Connection>(std::move(path));
}

Connection::Connection(std::string socket_path) : socket_path_(std::move(socket_path)) {}

Connection::~Connection() {
  cancel();
}

void Connection::cancel() {
  std::lock_guard<std::mutex> g(mu_);
  cancelled_ = true;
  for (int fd : idle_) ::close(fd);
  idle_.clear();
  // The sends own these; waking them is enough, they close them.
  for (int fd : in_flight_) ::shutdown(fd, SHUT_RDWR);
}

Result<int> Connection::open_stream() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("connection invalid: cannot create a socket: " + errno_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so it is saved first for the message.
    int err = errno;
    ::close(fd);
    return Error("connection invalid: cannot reach " + socket_path_ + ": " + errno_text(err));
  }
  // The kernel supplies these credentials, and they are checked before the stream is returned, so
  // a refused peer gets no message bytes.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    ::close(fd);
    return Error("connection invalid: cannot read the helper's credentials: " + errno_text(err));
  }
  const uint32_t own = ::geteuid();
  if (!helper_peer_allowed(cred.uid, own)) {
    ::close(fd);
    return Error("connection invalid: the helper runs as uid " + std::to_string(cred.uid) +
                 ", neither root nor uid " + std::to_string(own));
  }
  return fd;
}

Result<int> Connection::take_stream() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (cancelled_) return Error("connection invalid: cancelled");
    while (!idle_.empty()) {
      int fd = idle_.back();
      idle_.pop_back();
      if (idle_stream_alive(fd)) {
        in_flight_.insert(fd);
        return fd;
      }
      ::close(fd);
    }
  }
  Result<int> fd = open_stream();
  if (!fd.ok()) return fd;
  std::lock_guard<std::mutex> g(mu_);
  // cancel() may have run while the lock was released for connecting. It could not see this
  // descriptor, so the stream has to be closed here.
  if (cancelled_) {
    ::close(*fd);
    return Error("connection invalid: cancelled");
  }
  in_flight_.insert(*fd);
  return fd;
}

void Connection::finish_stream(int fd, bool reusable) {
  std::lock_guard<std::mutex> g(mu_);
  // Forgetting the descriptor and closing it under one lock keeps cancel() from shutting down a
  // number the system has since given to something else.
  in_flight_.erase(fd);
  if (reusable && !cancelled_ && idle_.size() < kMaxIdleStreams) {
    idle_.push_back(fd);
  } else {
    ::close(fd);
  }
}

Object Connection::send_with_reply_sync(const Dictionary& message) {
  const std::string body = encode_body(message);
  if (body.size() > kMaxFrameBytes) {
    return Object::error(std::string(kLocalRefusalPrefix) + "message of " +
                         std::to_string(body.size()) + " bytes exceeds the limit of " +
                         std::to_string(kMaxFrameBytes) + " bytes");
  }
  Result<int> fd = take_stream();
  if (!fd.ok()) return Object::error(fd.error().message());

  if (Status s = write_frame(*fd, body); !s.ok()) {
    finish_stream(*fd, false);
    return Object::error("connection interrupted: " + s.error().message());
  }
  Result<std::optional<std::string>> reply = read_frame(*fd);
  // After a failed exchange the stream is not kept, because leftover bytes could be taken for the
  // next send's reply.
  if (!reply.ok()) {
    finish_stream(*fd, false);
    return Object::error("connection interrupted: " + reply.error().message());
  }
  if (!reply->has_value()) {
    finish_stream(*fd, false);
    return Object::error("connection interrupted: the helper closed the connection");
  }
  Result<Dictionary> dict = decode_body(**reply);
  if (!dict.ok()) {
    finish_stream(*fd, false);
    return Object::error("connection interrupted: " + dict.error().message());
  }
  finish_stream(*fd, true);
  return Object::dictionary(std::move(dict.value()));
}

}  // namespace vt::helper_link
