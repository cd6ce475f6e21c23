// The few raw socket facts the control socket needs beyond Asio: what sits
// at a socket path, the file's mode, and who is on the other end.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace vt::sock {

// True when `path` (following a final symbolic link) is a socket file.
bool is_socket_file(const std::string& path);

// Removes the name `path`. The error names the path and the system's reason.
Status remove_path(const std::string& path);

// Sets the permission bits of the file at `path`.
Status set_file_mode(const std::string& path, unsigned mode);

// The process on the other end of a connected Unix-domain socket, as the
// kernel recorded it when it connected.
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};
Result<PeerCredentials> peer_credentials(int fd);

// The real uid of this process.
uint32_t own_uid();

// Only this user and root may use the control socket.
inline bool peer_uid_allowed(uint32_t peer_uid, uint32_t own) {
  return peer_uid == own || peer_uid == 0;
}

}  // namespace vt::sock
