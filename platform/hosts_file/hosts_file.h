// Reading and replacing the hosts file for the privileged helper, which may
// run as root: the file is never read or written through a symbolic link,
// a new version replaces it atomically and keeps its owner, group and mode.
// The agent, unprivileged, only looks at the file: its read follows a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt::hosts_file {

struct Contents {
  bool exists = false;  // false: no file yet (text empty)
  std::string text;
  unsigned mode = 0644;  // the file's permission bits, kept on replace
  uint32_t uid = 0;      // owner and group, kept on replace when the file exists
  uint32_t gid = 0;
};

// Reads the file at `path`. A symbolic link, or anything but a regular
// file, is an error; a missing file is not.
Result<Contents> read(const std::string& path);

// The most read_following_links reads: a hosts file is small, and a link may
// lead anywhere.
inline constexpr size_t kMaxFollowedBytes = size_t{64} << 20;

// Reads the file at `path` only to look at it, following a symbolic link
// (never for a file that is then replaced). Anything but a regular file at
// the link's end, or one over kMaxFollowedBytes, is an error; a missing
// file (or a link to nothing) is not.
Result<Contents> read_following_links(const std::string& path);

// Replaces `path` with `text`: a temporary file of this module's own naming
// in the same directory gets the mode of `like` and, when `like.exists`, its
// owner and group; it is written, synced and renamed over `path` (a link at
// `path` is replaced, never followed).
Status replace(const std::string& path, std::string_view text, const Contents& like);

// Removes the file at `path`; a missing one is fine.
Status remove(const std::string& path);

// Removes temporary files that an interrupted replace of `path` left beside
// it (only regular files of this module's naming); returns how many.
Result<int> remove_leftovers(const std::string& path);

}  // namespace vt::hosts_file
