// Command line of vellumtide-helper.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/paths.h"

namespace vt::helper {

struct Options {
  std::string hosts_file = paths::kSystemHostsFile;
  std::string socket_path;  // the helper link's socket path when empty
  std::set<uint32_t> allowed_uids;
  bool help = false;
};

inline constexpr const char* kUsage =
    "Usage: vellumtide-helper [--hosts-file PATH] [--socket PATH] [--allow-uid UID]...\n"
    "\n"
    "Serves the privileged helper link: blocks the domains an agent asks for\n"
    "in a marked block of the hosts file, and lifts the block again.\n"
    "\n"
    "  --hosts-file PATH  the hosts file to edit (default /etc/hosts)\n"
    "  --socket PATH      the socket to serve (default $VELLUMTIDE_HELPER_SOCKET,\n"
    "                     else /run/vellumtide/helper.sock)\n"
    "  --allow-uid UID    also serve this user (root is always served); repeatable\n"
    "  -h, --help         show this text\n";

// Reads the arguments after the program name. Options take their value as
// the next argument or after "=".
Result<Options> parse_options(const std::vector<std::string>& args);

}  // namespace vt::helper
