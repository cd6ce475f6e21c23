// Frames of the helper link on a connected stream socket: a 4-byte
// big-endian length and the body. Shared by the agent's connection and the
// helper's server. Writes never raise SIGPIPE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt::helper_link {

// One whole frame body; none when the peer closed the stream before a new
// frame began. An error for an I/O failure, a stream that ends inside a
// frame, or a length above kMaxFrameBytes (nothing of that body is read).
Result<std::optional<std::string>> read_frame(int fd);

// Writes one frame; a body above kMaxFrameBytes is refused before anything
// is written.
Status write_frame(int fd, std::string_view body);

}  // namespace vt::helper_link
