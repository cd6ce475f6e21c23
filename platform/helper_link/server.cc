#include "platform/helper_link/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "platform/fs/files.h"
#include "platform/helper_link/frame_io.h"

namespace vt::helper_link {
namespace {

// Connections served at once; more are closed on arrival.
constexpr size_t kMaxConnections = 64;

Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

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

void serve_connection(int fd, PeerCredentials peer, const RequestHandler& handler) {
  for (;;) {
    Result<std::optional<std::string>> frame = read_frame(fd);
    if (!frame.ok() || !frame->has_value()) return;  // closed, broken or oversized
    Result<Dictionary> request = decode_body(**frame);
    Dictionary reply;
    try {
      reply = handler(peer, request);
    } catch (const std::exception&) {
      return;  // the caller sees the connection end
    }
    if (!write_frame(fd, encode_body(reply)).ok()) return;
  }
}

std::atomic<Server*> g_signal_server{nullptr};

extern "C" void on_termination_signal(int) {
  Server* s = g_signal_server.load();
  if (s != nullptr) s->stop();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(const std::string& socket_path) {
  if (socket_path.empty()) return Error("the socket path is empty");
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error("the socket path is too long (" + std::to_string(socket_path.size()) +
                 " bytes, at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                 "): " + socket_path);
  }
  if (socket_path.find('\0') != std::string::npos) return Error("the socket path holds a NUL");

  const std::string dir = fs::parent_dir(socket_path);
  if (!dir.empty()) {
    Status made = fs::create_dirs(dir, 0755);
    if (!made.ok()) return made.error();
  }

  struct stat st;
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error(socket_path + " exists and is not a socket; not replacing it");
    }
    if (someone_listens(socket_path)) {
      return Error("another helper is already serving " + socket_path);
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return sys_error("cannot remove the stale socket " + socket_path, errno);
    }
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("cannot create a socket", errno);
  sockaddr_un addr = socket_address(socket_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return sys_error("cannot bind " + socket_path, err);
  }
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(socket_path.c_str());
    return sys_error(what, err);
  };
  if (::fchmodat(AT_FDCWD, socket_path.c_str(), 0666, 0) != 0) {
    return fail("cannot set the mode of " + socket_path, errno);
  }
  if (::lstat(socket_path.c_str(), &st) != 0) return fail("cannot stat " + socket_path, errno);
  if (::listen(fd, 64) != 0) return fail("cannot listen on " + socket_path, errno);
  int wake[2];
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
  g_signal_server.compare_exchange_strong(self, nullptr);
  stop();
  close_all_connections();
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
  stopping_.store(true);
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can go wrong here.
  [[maybe_unused]] ssize_t n = ::write(wake_write_, &byte, 1);
}

void Server::reap_finished() {
  std::lock_guard<std::mutex> g(conns_mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::close_all_connections() {
  std::list<Conn> all;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (Conn& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
    all.splice(all.end(), conns_);
  }
  for (Conn& c : all) {
    c.thread.join();
    ::close(c.fd);
  }
}

Status Server::serve(const RequestHandler& handler) {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys_error("poll failed", errno);
    }
    reap_finished();
    if (stopping_.load()) break;
    if ((fds[0].revents & POLLIN) == 0) continue;

    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
          err == ENOBUFS || err == ENOMEM) {
        continue;
      }
      return sys_error("accept failed", err);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> g(conns_mu_);
    if (conns_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    PeerCredentials peer{cred.uid, cred.gid, cred.pid};
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    try {
      c.thread = std::thread([fd, peer, &handler, &c] {
        serve_connection(fd, peer, handler);
        // The peer sees the end now; the descriptor is closed when reaped.
        ::shutdown(fd, SHUT_RDWR);
        c.done.store(true);
      });
    } catch (const std::system_error&) {
      ::close(fd);
      conns_.pop_back();
    }
  }
  close_all_connections();
  return ok_status();
}

Status stop_on_termination_signals(Server& server) {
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
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return sys_error("cannot ignore SIGPIPE", errno);
  }
  return ok_status();
}

}  // namespace vt::helper_link
