/*
 * Uses flock on an open descriptor as the lock and the file's text merely as a note of who holds
 * it. try_acquire opens the file, tries the lock, and then either writes its own pid or reads the
 * holder's. The descriptor moves into the returned PidLock, and closing it releases the lock.
 */
#include "platform/fs/pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "common/decimal.h"

namespace vt::fs {
namespace {

Error sys_error(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// The pid in the lock file: decimal digits, optionally followed by a line end.
std::optional<std::int64_t> read_pid(int fd) {
  char buf[32];
  // Reads from offset 0 each time, so the polling below sees a pid written later.
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::optional<std::uint32_t> pid = parse_u32_decimal(text);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<std::int64_t>(*pid);
}

}  // namespace

Result<PidLockAttempt> PidLock::try_acquire(const std::string& path) {
  // No O_TRUNC: the lock is not held yet, and truncating would erase the holder's pid.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sys_error("cannot open lock file " + path, errno);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return sys_error("cannot lock " + path, err);
    }
    // The holder writes its pid right after taking the lock; give a holder
    // that is just starting a moment to do so.
    std::optional<std::int64_t> pid = read_pid(fd);
    // Up to 50 waits of 2 ms, about 100 ms in all.
    for (int tries = 0; !pid && tries < 50; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pid = read_pid(fd);
    }
    ::close(fd);
    return PidLockAttempt{std::nullopt, pid};
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  // Emptied first: "99\n" written over "12345\n" would leave "99\n45\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    const int err = errno;
    ::close(fd);
    return sys_error("cannot write lock file " + path, err);
  }
  return PidLockAttempt{PidLock(fd), std::nullopt};
}

// -1 marks the moved-from object, whose destructor then closes nothing.
PidLock::PidLock(PidLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PidLock& PidLock::operator=(PidLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PidLock::~PidLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vt::fs
