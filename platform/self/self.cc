/*
 * Answers questions about the running process from /proc and simple system calls.
 */
#include "platform/self/self.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace vt::self {

Result<std::string> executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    }
    // readlink cuts a long path silently and adds no null, so a completely filled buffer may hold
    // only part of it. The loop then doubles the buffer, 4096 to 8192, and asks again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

unsigned real_uid() {
  return static_cast<unsigned>(::getuid());
}

unsigned file_creation_mask() {
  // /proc/self/status reports the mask without the race of umask(2)'s
  // set-and-restore; the fallback is for kernels that lack the line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The value is octal and follows a tab, which stoul skips: "0022" gives 18, that is 022.
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  mode_t old = ::umask(022);
  ::umask(old);
  return static_cast<unsigned>(old) & 0777u;
}

}  // namespace vt::self
