// An exclusive lock on a file for as long as a process runs, so that only one
// copy of a program works on the same data at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace vt::fs {

struct PidLockAttempt;

// Holds an exclusive advisory lock (flock) on a lock file. The system drops
// the lock when the holder goes away, however the process ends (a crash or
// SIGKILL too), so a stale file never blocks the next start. The descriptor
// is not passed on to child programs.
class PidLock {
 public:
  // Takes the lock on `path` (created with mode 0600 when missing) without
  // waiting and writes this process's pid into the file. An error means the
  // file could not be opened or locked at all.
  static Result<PidLockAttempt> try_acquire(const std::string& path);

  PidLock(PidLock&& other) noexcept;
  PidLock& operator=(PidLock&& other) noexcept;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;
  ~PidLock();  // releases the lock (the file stays)

 private:
  explicit PidLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What an attempt found.
struct PidLockAttempt {
  std::optional<PidLock> lock;  // set when this process now holds it
  // When another process holds it: the pid that process wrote into the
  // file, or none when it has not written one (yet) or it does not read.
  std::optional<std::int64_t> holder_pid;
};

}  // namespace vt::fs
