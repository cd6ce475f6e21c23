// Reading and replacing the hosts file for the privileged helper, which may
// run as root: the file is never read or written through a symbolic link,
// and a new version replaces it atomically.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vt::hosts_file {

struct Contents {
  bool exists = false;  // false: no file yet (text empty)
  std::string text;
  unsigned mode = 0644;  // the file's permission bits, kept on replace
};

// Reads the file at `path`. A symbolic link, or anything but a regular
// file, is an error; a missing file is not.
Result<Contents> read(const std::string& path);

// Replaces `path` with `text` (temporary file in the same directory, synced,
// renamed over it; a link at `path` is replaced, never followed).
Status replace(const std::string& path, std::string_view text, unsigned mode);

}  // namespace vt::hosts_file
