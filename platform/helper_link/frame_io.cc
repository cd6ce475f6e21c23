/*
 * Moves whole length-prefixed frames over a stream socket, which may deliver or accept fewer bytes
 * than asked for. Both directions therefore loop until the frame is complete, and both apply the
 * same size limit. A failure can leave a stream in the middle of a frame.
 */
#include "platform/helper_link/frame_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/helper_link/message.h"

namespace vt::helper_link {
namespace {

// Reads exactly `n` bytes. Returns the count read before end of stream
// (less than n only at end of stream), or an error.
Result<size_t> read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      // A signal that interrupts the call is no failure; the loop asks again for the bytes still
      // missing.
      if (errno == EINTR) continue;
      return Error(std::string("read failed: ") + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Result<std::optional<std::string>> read_frame(int fd) {
  unsigned char header[4];
  Result<size_t> got = read_exact(fd, reinterpret_cast<char*>(header), sizeof header);
  if (!got.ok()) return got.error();
  // An end of stream before the first header byte is a normal close, while 1 to 3 bytes mean a
  // broken frame.
  if (*got == 0) return std::optional<std::string>();
  if (*got < sizeof header) return Error("stream ended inside a frame header");
  const uint32_t length = frame_length(header);
  // Checked before the buffer is allocated, so the peer's length field cannot demand more memory
  // than the limit.
  if (length > kMaxFrameBytes) {
    return Error("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                 std::to_string(kMaxFrameBytes));
  }
  std::string body(length, '\0');
  got = read_exact(fd, body.data(), length);
  if (!got.ok()) return got.error();
  if (*got < length) return Error("stream ended inside a frame");
  return std::optional<std::string>(std::move(body));
}

Status write_frame(int fd, std::string_view body) {
  if (body.size() > kMaxFrameBytes) {
    return Error("message of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                 std::to_string(kMaxFrameBytes));
  }
  std::string frame = frame_header(body.size());
  frame.append(body);
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write failed: ") + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

}  // namespace vt::helper_link
