#include "platform/hosts_file/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/files.h"

namespace vt::hosts_file {
namespace {

Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

}  // namespace

Result<Contents> read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Contents{};
    if (err == ELOOP) return Error(path + " is a symbolic link; refusing to use it");
    return sys_error("cannot open " + path, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sys_error("cannot stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path + " is not a regular file");
  }
  Contents c;
  c.exists = true;
  c.mode = static_cast<unsigned>(st.st_mode) & 07777;
  const int err = fs::read_fd(fd, c.text);
  ::close(fd);
  if (err != 0) return sys_error("cannot read " + path, err);
  return c;
}

Status replace(const std::string& path, std::string_view text, unsigned mode) {
  return fs::write_file_atomic(path, text, mode);
}

}  // namespace vt::hosts_file
