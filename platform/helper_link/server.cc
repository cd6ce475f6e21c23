/*
 * Runs a single-threaded poll loop that takes local callers on a Unix stream socket, gathers
 * length-prefixed requests piece by piece and hands whole ones to a handler. A round goes from
 * poll to accept_pending, then to pump for readable connections, which ends in answer once a
 * request is whole, and last to close_expired. conns_ is keyed by a rising number, so walking it
 * gives accept order, and per_user_ must change along with it. stop() sets a flag and writes to a
 * pipe that poll watches. serve() must have returned before the server is destroyed.
 */
#include "platform/helper_link/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "platform/fs/files.h"

namespace vt::helper_link {
namespace {

// Takes the error number as an argument, because clean-up calls made before this one may have
// changed errno.
Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

// The caller must have checked that `path` is shorter than sun_path. The address starts zeroed, so
// a NUL follows the copied bytes.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// True when something accepts connections at `path`.
bool someone_listens(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr = socket_address(path);
  bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

// Bytes read from one connection in one go; a body grows by at most this.
constexpr size_t kReadChunk = 64 * 1024;
// Connections accepted in one round before the others are served again.
constexpr int kAcceptsPerRound = 64;

// True for 1, 10, 100, ...: how often a repeated notice is passed on.
bool worth_reporting(uint64_t count) {
  while (count % 10 == 0) count /= 10;
  // 100 goes down to 10 and then 1, which is reported; 20 stops at 2, which is not. The count must
  // be at least 1, as 0 would never leave the loop.
  return count == 1;
}

// A signal handler gets no context pointer, so the server to stop has to be reachable from here.
std::atomic<Server*> g_signal_server{nullptr};

extern "C" void on_termination_signal(int) {
  Server* s = g_signal_server.load();
  if (s != nullptr) s->stop();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(const std::string& socket_path) {
  if (socket_path.empty()) return Error("the socket path is empty");
  // The closing NUL needs a place too: where sun_path has 108 bytes, the longest path accepted is
  // 107.
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error("the socket path is too long (" + std::to_string(socket_path.size()) +
                 " bytes, at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                 "): " + socket_path);
  }
  // The kernel would stop at the NUL and bind a shorter path than the one named.
  if (socket_path.find('\0') != std::string::npos) return Error("the socket path holds a NUL");

  const std::string dir = fs::parent_dir(socket_path);
  if (!dir.empty()) {
    Status made = fs::create_dirs(dir, 0755);
    if (!made.ok()) return made.error();
  }

  struct stat st;
  // lstat does not follow links, so a symbolic link counts as something other than a socket and is
  // left in place.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error(socket_path + " exists and is not a socket; not replacing it");
    }
    // Has to come before the unlink: a live server whose file is removed keeps running but can no
    // longer be reached by its path.
    if (someone_listens(socket_path)) {
      return Error("another helper is already serving " + socket_path);
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return sys_error("cannot remove the stale socket " + socket_path, errno);
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sys_error("cannot create a socket", errno);
  sockaddr_un addr = socket_address(socket_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return sys_error("cannot bind " + socket_path, err);
  }
  // Once bind has succeeded the socket file exists, so a failure must remove it as well as close
  // the descriptor. `err` is read by the caller before these two calls can overwrite errno.
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(socket_path.c_str());
    return sys_error(what, err);
  };
  // bind creates the file with a mode reduced by the umask. Connections are refused until listen()
  // below, so no caller gets in before the mode is set.
  if (::fchmodat(AT_FDCWD, socket_path.c_str(), 0666, 0) != 0) {
    return fail("cannot set the mode of " + socket_path, errno);
  }
  // The inode number lets the destructor tell this socket file from one that later took the same
  // path.
  if (::lstat(socket_path.c_str(), &st) != 0) return fail("cannot stat " + socket_path, errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail("cannot listen on " + socket_path, errno);
  int wake[2];
  // Non-blocking, so that stop() cannot hang on a full pipe, not even inside a signal handler.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe", errno);
  return std::unique_ptr<Server>(
      new Server(socket_path, fd, wake[0], wake[1], static_cast<uint64_t>(st.st_ino)));
}

Server::Server(std::string socket_path, int listen_fd, int wake_read, int wake_write,
               uint64_t inode)
    : socket_path_(std::move(socket_path)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      inode_(inode) {}

Server::~Server() {
  Server* self = this;
  // Clears the global only if it points at this server; another registered server keeps its signal
  // handling.
  g_signal_server.compare_exchange_strong(self, nullptr);
  stop();
  for (auto& [seq, c] : conns_) ::close(c.fd);
  conns_.clear();
  ::close(listen_fd_);
  struct stat st;
  if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<uint64_t>(st.st_ino) == inode_) {
    ::unlink(socket_path_.c_str());
  }
  ::close(wake_read_);
  ::close(wake_write_);
}

void Server::stop() {
  // The flag is set before the byte is written, so a loop woken by the pipe finds it set. It is
  // not reset later, so another serve() returns without serving.
  stopping_.store(true);
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can go wrong here.
  [[maybe_unused]] ssize_t n = ::write(wake_write_, &byte, 1);
}

bool Server::caller_gone() const {
  // Outside a handler there is no current request, and the answer is false.
  if (current_fd_ < 0) return false;
  // A peer that closed its end shows as a hang-up; one that only shut down
  // its sending side still waits for the reply.
  pollfd p{current_fd_, 0, 0};
  // No events are requested because poll reports hang-ups and errors regardless. The zero time-out
  // makes this a look without waiting.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void Server::notice(const ServePolicy& policy, const std::string& kind, uint32_t uid,
                    const std::string& text) {
  if (!policy.notice) return;
  // Counted per kind and uid, so one user's repeats do not hide another user's first notice.
  const uint64_t count = ++notices_[{kind, uid}];
  if (!worth_reporting(count)) return;
  policy.notice(count == 1 ? text : text + " (" + std::to_string(count) + " times so far)");
}

// Destroys the Conn, so references to it must not be used afterwards. An unknown number is
// ignored.
void Server::close_conn(uint64_t seq) {
  auto it = conns_.find(seq);
  if (it == conns_.end()) return;
  ::close(it->second.fd);
  auto user = per_user_.find(it->second.peer.uid);
  // A user whose count reaches zero is dropped, which keeps the map down to users with open
  // connections.
  if (user != per_user_.end() && --user->second == 0) per_user_.erase(user);
  conns_.erase(it);
}

Result<bool> Server::accept_pending(const ServePolicy& policy) {
  // When the round's share is used up with callers still queued, the listener stays readable and
  // the next poll returns at once.
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      // These mean an interrupted call or one failed connection, not a broken listener, so the
      // next one is tried.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: the waiting caller stays queued.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return false;
      return sys_error("accept failed", err);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      continue;
    }
    const PeerCredentials peer{cred.uid, cred.gid, cred.pid};
    if (policy.admit && !policy.admit(peer)) {
      ::close(fd);
      continue;
    }
    // Looking up a new uid creates an entry of 0, which is taken out again below if the connection
    // is refused. With 16 open for a uid, its 17th is closed.
    size_t& held = per_user_[peer.uid];
    if (held >= kMaxConnectionsPerUser || conns_.size() >= kMaxConnections) {
      if (held == 0) per_user_.erase(peer.uid);
      ::close(fd);
      notice(policy, "busy", peer.uid,
             "closed a connection from uid " + std::to_string(peer.uid) + " (pid " +
                 std::to_string(peer.pid) + "): too many connections open");
      continue;
    }
    ++held;
    Conn& c = conns_[next_seq_++];
    c.fd = fd;
    c.peer = peer;
  }
  return true;
}

bool Server::answer(Conn& c, const RequestHandler& handler) {
  // Decoded before the buffer is released below. A body that is not an object still reaches the
  // handler, as an error.
  const Result<Dictionary> request = decode_body(c.body);
  // The next request starts afresh; an idle connection keeps no buffer.
  std::string().swap(c.body);
  c.header_got = 0;
  // Stops the request's clock before the handler runs, so the handler's own time does not count
  // against the caller.
  c.started.reset();
  Dictionary reply;
  // Lets the handler ask caller_gone() about this connection; it is reset on both ways out below.
  current_fd_ = c.fd;
  try {
    reply = handler(c.peer, request);
  } catch (const std::exception&) {
    current_fd_ = -1;
    return false;  // the caller sees the connection end
  }
  current_fd_ = -1;
  // The reply fits the socket buffer of any caller that waits for it; one
  // that does not read its replies is not waited for.
  const std::string body = encode_body(reply);
  const std::string frame = frame_header(body.size()) + body;
  const ssize_t n = ::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A short send leaves the caller with a cut frame and the rest is not kept, so false makes the
  // serving loop close the connection.
  return n == static_cast<ssize_t>(frame.size());
}

// Reads until nothing is waiting, the stream ends or one request is whole. False asks the caller
// to close; closing in here would destroy `c` while it is in use.
bool Server::pump(Conn& c, const RequestHandler& handler, const ServePolicy& policy) {
  for (;;) {
    char* into;
    size_t want;
    if (c.header_got < sizeof c.header) {
      into = reinterpret_cast<char*>(c.header) + c.header_got;
      want = sizeof c.header - c.header_got;
    } else {
      const size_t have = c.body.size();
      // A body of 100,000 bytes is asked for as 65,536 and then, if those all came, 34,464. A full
      // body has already been answered, so this is above zero and a recv of 0 means the end of the
      // stream.
      want = std::min<size_t>(c.body_length - have, kReadChunk);
      c.body.resize(have + want);
      into = c.body.data() + have;
    }
    const ssize_t n = ::recv(c.fd, into, want, 0);
    const int err = errno;
    if (c.header_got == sizeof c.header) {
      // Only what arrived stays in the buffer.
      c.body.resize(c.body.size() - want + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    if (n < 0) {
      if (err == EINTR) continue;
      return err == EAGAIN || err == EWOULDBLOCK;
    }
    if (n == 0) return false;  // closed, possibly inside a request
    if (!c.started) c.started = std::chrono::steady_clock::now();
    if (c.header_got < sizeof c.header) {
      c.header_got += static_cast<size_t>(n);
      if (c.header_got < sizeof c.header) continue;
      c.body_length = frame_length(c.header);
      // Checked as soon as the header is whole, before a buffer for the body is made.
      if (c.body_length > kMaxFrameBytes) {
        notice(policy, "oversized", c.peer.uid,
               "closed a connection from uid " + std::to_string(c.peer.uid) + ": a request of " +
                   std::to_string(c.body_length) + " bytes exceeds the limit of " +
                   std::to_string(kMaxFrameBytes));
        return false;
      }
    }
    // An announced length of 0 is complete already and goes to answer without another recv.
    if (c.body.size() < c.body_length) continue;
    // One request per connection and round, so that every connection gets
    // its turn in accept order.
    return answer(c, handler);
  }
}

void Server::close_expired(const ServePolicy& policy) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = conns_.begin(); it != conns_.end();) {
    const Conn& c = it->second;
    if (c.started && now - *c.started >= policy.request_time_limit) {
      notice(policy, "slow", c.peer.uid,
             "closed a connection from uid " + std::to_string(c.peer.uid) +
                 ": its request did not arrive whole in time");
      // The iterator moves on before close_conn erases the entry, which would invalidate it.
      const uint64_t seq = (it++)->first;
      close_conn(seq);
    } else {
      ++it;
    }
  }
}

int Server::next_deadline_ms(const ServePolicy& policy) const {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& [seq, c] : conns_) {
    // The time limit is the same for all requests, so the earliest start is also the earliest
    // deadline.
    if (c.started && (!first || *c.started < *first)) first = c.started;
  }
  if (!first) return -1;
  const auto left = *first + policy.request_time_limit - std::chrono::steady_clock::now();
  // Rounded up: with 0.3 ms left, poll waits 1 ms, where 0 would make the loop spin until the
  // deadline. One already past gives 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

Status Server::serve(const RequestHandler& handler, const ServePolicy& policy) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> seqs;
  bool accept_paused = false;
  while (!stopping_.load()) {
    // The first two places are fixed, so the connection at fds[i] has its number at seqs[i - 2].
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}});
    seqs.clear();
    for (const auto& [seq, c] : conns_) {
      fds.push_back({c.fd, POLLIN, 0});
      seqs.push_back(seq);
    }
    // While accepting is out of resources the listener is left alone for
    // a moment instead of spinning on it.
    if (accept_paused) fds[0].events = 0;
    int timeout = next_deadline_ms(policy);
    // No deadline (-1) becomes 50 ms, 200 becomes 50, and 20 stays 20.
    if (accept_paused) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      // Goes back to the loop condition, which notices a stop() made by the signal that
      // interrupted poll.
      if (errno == EINTR) continue;
      return sys_error("poll failed", errno);
    }
    if (stopping_.load()) break;
    // A paused listener is not polled, so accepting is tried again without waiting for POLLIN. New
    // connections are not in `fds` yet and are read from the next round on.
    if (accept_paused || (fds[0].revents & POLLIN)) {
      Result<bool> accepted = accept_pending(policy);
      if (!accepted.ok()) return accepted.error();
      accept_paused = !*accepted;
    }
    // Readable connections in accept order, one request each per round.
    for (size_t i = 2; i < fds.size() && !stopping_.load(); ++i) {
      // Hang-ups and errors pass this test too; pump then meets them in recv.
      if (fds[i].revents == 0) continue;
      auto it = conns_.find(seqs[i - 2]);
      if (it != conns_.end() && !pump(it->second, handler, policy)) close_conn(seqs[i - 2]);
    }
    // Comes after the reads, so a request whose last bytes were already waiting gets its chance to
    // complete before the limit is applied.
    close_expired(policy);
  }
  for (auto& [seq, c] : conns_) ::close(c.fd);
  conns_.clear();
  per_user_.clear();
  return ok_status();
}

Status stop_on_termination_signals(Server& server) {
  // Stored before the handlers are installed, so a signal arriving right after that finds the
  // server.
  g_signal_server.store(&server);
  struct sigaction sa {};
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) {
    return sys_error("cannot install the signal handlers", errno);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Applies to the whole process: a write to a closed pipe or socket then fails with EPIPE instead
  // of ending it.
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return sys_error("cannot ignore SIGPIPE", errno);
  }
  return ok_status();
}

}  // namespace vt::helper_link
