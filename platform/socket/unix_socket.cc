/*
 * Stateless wrappers over system calls on socket paths and descriptors. Those that return a Status
 * or Result turn a failure into an Error made of the attempted action and the system's text for
 * errno.
 */
#include "platform/socket/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vt::sock {
namespace {

Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::system_category().message(err));
}

}  // namespace

bool is_socket_file(const std::string& path) {
  struct stat st;
  // A failed stat also gives false, so a missing path and a dangling link both count as no socket.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Status remove_path(const std::string& path) {
  // unlink does not follow a final symbolic link: given a link, it removes the link and leaves the
  // socket.
  if (::unlink(path.c_str()) != 0) return sys_error("cannot remove " + path, errno);
  return ok_status();
}

Status set_file_mode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return sys_error("cannot set mode of " + path, errno);
  }
  return ok_status();
}

Result<PeerCredentials> peer_credentials(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return sys_error("cannot read peer credentials", errno);
  }
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid),
                         static_cast<int32_t>(cred.pid)};
}

uint32_t own_uid() {
  return static_cast<uint32_t>(::getuid());
}

}  // namespace vt::sock
