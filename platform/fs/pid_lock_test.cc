/*
 * Exercises the lock between two opens in one process, between a parent and a forked child, and
 * against a bare flock taken by the test itself. Each case checks both who holds the lock and
 * which pid is reported or left in the file.
 */
#include "platform/fs/pid_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/testing/temp_dir.h"
#include "platform/fs/files.h"

namespace vt::fs {
namespace {

class PidLockTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Built from tmp_, which therefore has to be declared first.
  const std::string path_ = join(tmp_.path(), "agent.lock");
};

TEST_F(PidLockTest, SecondHolderIsRefusedAndToldTheFirstOnesPid) {
  auto first = PidLock::try_acquire(path_);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  ASSERT_TRUE(first->lock);
  EXPECT_EQ(read_file(path_).value(), std::to_string(::getpid()) + "\n");

  // A second open of the file is a second holder, even in this process.
  auto second = PidLock::try_acquire(path_);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->holder_pid, ::getpid());

  // Destroying the lock closes its descriptor, which frees the file for the third attempt.
  first->lock.reset();
  auto third = PidLock::try_acquire(path_);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->lock);
}

TEST_F(PidLockTest, AKilledHoldersLockGoesWithIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself after the fork, so the parent shares no descriptor that
    // could keep the lock alive.
    auto held = PidLock::try_acquire(path_);
    const char ok = held.ok() && held->lock ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    // Holds the lock until the parent kills the child.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Waits for the child's report, so the attempt below cannot run before the child has tried the
  // lock.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');

  auto busy = PidLock::try_acquire(path_);
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(busy->lock);
  EXPECT_EQ(busy->holder_pid, child);

  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped its descriptors are closed, and the lock is gone for certain.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = PidLock::try_acquire(path_);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->lock);
  EXPECT_EQ(read_file(path_).value(), std::to_string(::getpid()) + "\n");
}

TEST_F(PidLockTest, AHolderThatWroteNoPidIsNamedByNone) {
  ASSERT_TRUE(write_file_atomic(path_, "not a pid", 0600).ok());
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Locked directly, without PidLock, so the text stays as written. It never parses as a pid, and
  // the attempt below goes through its whole wait before giving none.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto busy = PidLock::try_acquire(path_);
  ::close(fd);
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(busy->lock);
  EXPECT_FALSE(busy->holder_pid);
  // Released: the next holder replaces the text with its pid.
  auto taken = PidLock::try_acquire(path_);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken->lock);
  EXPECT_EQ(read_file(path_).value(), std::to_string(::getpid()) + "\n");
}

TEST_F(PidLockTest, ALockFileThatCannotBeOpenedIsAnError) {
  // O_CREAT makes the file but not its directory, so the open fails.
  auto attempt = PidLock::try_acquire(join(tmp_.path(), "missing-dir/agent.lock"));
  ASSERT_FALSE(attempt.ok());
  EXPECT_NE(attempt.error().message().find("cannot open lock file"), std::string::npos);
}

}  // namespace
}  // namespace vt::fs
