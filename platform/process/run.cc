/*
 * Starts a program with posix_spawnp, feeds its standard input, gathers its output and waits for
 * it to end. run records the fate of the child's streams in a SpawnSetup, holds this process's
 * pipe ends in Fd objects and drops its copies of the child's ends once the spawn call returns.
 * pump then moves the bytes in one poll loop, and reap turns the wait status into a RunResult. The
 * order matters: pump stops on end of file, which cannot come while this process still holds a
 * write end.
 */
#include "platform/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace vt::process {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// An owned file descriptor; closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // release empties `o` before reset closes the old descriptor, so moving an Fd onto itself keeps
  // the descriptor open.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands ownership to the caller: the destructor no longer closes the descriptor.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps this process's ends out of the child. A child holding the write end of its
  // own standard input would never see end of file there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe failed: " + errno_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn attributes and file actions, destroyed together.
class SpawnSetup {
 public:
  SpawnSetup() {
    // Each init result is kept separately so that the destructor destroys just what was
    // initialised.
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return attr_ok_ && actions_ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Waits for the child, retrying on interruption.
RunResult reap(pid_t pid) {
  RunResult r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // The result then has neither exit code nor signal, which describe_status reports as "unknown
    // exit status".
    if (errno != EINTR) return r;  // ECHILD: someone else reaped it; nothing known
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this
// process: the signal is blocked for this thread during the write and a
// SIGPIPE raised by it is taken off the pending set again.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE pending before the write belongs to someone else and must stay pending; standard
  // signals do not queue, so the two could not be told apart later.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    // The zero timeout makes this a poll, not a wait. The signal has to be consumed before the old
    // mask returns, or unblocking would deliver it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The caller decides by errno, which the signal calls above may have changed.
  errno = saved;
  return n;
}

// Moves bytes between this process and the child's pipes until every pipe
// is done. Never blocks on one stream while another is full.
Status pump(Fd& in, const std::string& in_text, Fd& out, std::string& out_text, Fd& err,
            std::string& err_text) {
  size_t written = 0;
  // With nothing to send, the close itself is the message: the child sees end of file. The loop
  // below closes `in` only after a write of at least one byte.
  if (in.get() >= 0 && in_text.empty()) in.reset();
  char buf[16384];
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    // Closed pipes are left out of fds, so positions shift from round to round: with `in` closed
    // and the others open, idx_out is 0, idx_err is 1 and n is 2. -1 marks a stream not polled.
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.get() >= 0) {
      idx_in = static_cast<int>(n);
      fds[n++] = pollfd{in.get(), POLLOUT, 0};
    }
    if (out.get() >= 0) {
      idx_out = static_cast<int>(n);
      fds[n++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err.get() >= 0) {
      idx_err = static_cast<int>(n);
      fds[n++] = pollfd{err.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Error("poll failed: " + errno_text(errno));
    }
    // Any event counts, not just POLLOUT: when the reader is gone poll reports POLLERR, and the
    // write must run to get EPIPE and close the pipe. Otherwise the loop would spin.
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t w = write_no_sigpipe(in.get(), in_text.data() + written, in_text.size() - written);
      if (w < 0 && errno != EINTR && errno != EAGAIN) {
        in.reset();  // the child stopped reading (EPIPE) — not our failure
      } else if (w > 0) {
        // A write may be partial. If the pipe takes 65536 bytes of 1048576, the next write starts
        // at offset 65536 with 983040 left.
        written += static_cast<size_t>(w);
        if (written == in_text.size()) in.reset();
      }
    }
    // Does at most one read per stream and round. The read ends are blocking, so a stream without
    // an event must not be read, or the other pipes would stall behind it.
    auto drain = [&](int idx, Fd& fd, std::string& sink) -> Status {
      if (idx < 0 || fds[idx].revents == 0) return ok_status();
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) return ok_status();
        // The message is built before the reset because close may overwrite errno.
        Error e("failed to read the program's output: " + errno_text(errno));
        fd.reset();
        return e;
      }
      // End of file comes when the last copy of the write end closes, so a background process that
      // inherited the stream keeps the loop going after the child itself has exited.
      if (r == 0) {
        fd.reset();
      } else {
        sink.append(buf, static_cast<size_t>(r));
      }
      return ok_status();
    };
    VT_TRY(drain(idx_out, out, out_text));
    VT_TRY(drain(idx_err, err, err_text));
  }
  return ok_status();
}

}  // namespace

bool RunResult::ended_by_broken_pipe() const {
  return !exit_code && term_signal == SIGPIPE;
}

std::string RunResult::describe_status() const {
  // Tests whether a code is present, not its value: a clean exit gives "exit status 0".
  if (exit_code) return "exit status " + std::to_string(*exit_code);
  if (term_signal != 0) return "killed by signal " + std::to_string(term_signal);
  return "unknown exit status";
}

// Until posix_spawnp succeeds, every return leaves no child, and the destructors close the pipes.
// After it, each path must go through reap.
Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) return Error("failed to start program: no program named");
  const std::string& program = argv[0];
  auto start_error = [&](const std::string& why) {
    return Error("failed to start " + program + ": " + why);
  };

  SpawnSetup setup;
  if (!setup.ok()) return start_error("posix_spawn set-up failed");

  // Children never inherit our blocked or ignored signals.
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  // exec resets caught signals by itself but passes ignored ones on, so these are set back to
  // default explicitly.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(setup.attr(), &empty_mask);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  // Without these flags posix_spawn disregards the mask and the default set stored above.
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These must stay open until posix_spawnp returns, since the recorded dup2 actions refer to them
  // by number.
  std::vector<Fd> child_ends;  // our copies of the child's pipe ends
  Fd in_w, out_r, err_r;

  switch (options.stdin_mode) {
    case Input::kInherit:
      break;
    case Input::kNull:
      if (posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0) != 0)
        return start_error("failed to prepare /dev/null");
      break;
    case Input::kText: {
      auto p = make_pipe();
      if (!p.ok()) return start_error(p.error().message());
      if (posix_spawn_file_actions_adddup2(setup.actions(), p->read.get(), 0) != 0)
        return start_error("failed to prepare a pipe");
      // Non-blocking, so a write never waits for more room than poll saw.
      int fl = ::fcntl(p->write.get(), F_GETFL);
      // The flag belongs to the write end's own open file description, so the child's standard
      // input stays blocking.
      if (fl < 0 || ::fcntl(p->write.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        return start_error("failed to prepare a pipe");
      in_w = std::move(p->write);
      child_ends.push_back(std::move(p->read));
      break;
    }
  }

  // Sets parent_end only when capturing. In the other modes it stays at -1, which pump takes as a
  // finished stream.
  auto plan = [&](Output mode, int child_fd, Fd& parent_end) -> Status {
    switch (mode) {
      case Output::kInherit:
        return ok_status();
      case Output::kDiscard:
        if (posix_spawn_file_actions_addopen(setup.actions(), child_fd, "/dev/null", O_WRONLY, 0) !=
            0)
          return Error("failed to prepare /dev/null");
        return ok_status();
      case Output::kCapture: {
        auto p = make_pipe();
        if (!p.ok()) return p.error();
        // dup2 clears close-on-exec on the child's copy only.
        if (posix_spawn_file_actions_adddup2(setup.actions(), p->write.get(), child_fd) != 0)
          return Error("failed to prepare a pipe");
        parent_end = std::move(p->read);
        child_ends.push_back(std::move(p->write));
        return ok_status();
      }
    }
    return ok_status();
  };
  if (auto s = plan(options.stdout_mode, 1, out_r); !s.ok())
    return start_error(s.error().message());
  if (auto s = plan(options.stderr_mode, 2, err_r); !s.ok())
    return start_error(s.error().message());

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  // The pointers borrow from argv's strings, which outlive the call; posix_spawnp needs the
  // closing null to find the end of the list.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  int rc =
      posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), cargv.data(), environ);
  child_ends.clear();  // only the child keeps its ends, so we see end of file
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return start_error(errno_text(rc));

  RunResult captured;
  // A failure is held back rather than returned here, so that the child is still reaped first.
  Status pumped =
      pump(in_w, options.stdin_text, out_r, captured.stdout_text, err_r, captured.stderr_text);
  // Close our ends before waiting so a child blocked on a pipe can finish.
  in_w.reset();
  out_r.reset();
  err_r.reset();
  RunResult r = reap(pid);
  if (!pumped.ok()) return pumped.error().context("failed to run " + program);
  r.stdout_text = std::move(captured.stdout_text);
  r.stderr_text = std::move(captured.stderr_text);
  return r;
}

Result<RunResult> run_capture(const std::vector<std::string>& argv) {
  return run(argv, RunOptions{});
}

Result<RunResult> run_capture_stdout(const std::vector<std::string>& argv) {
  RunOptions o;
  o.stderr_mode = Output::kDiscard;
  return run(argv, o);
}

Result<RunResult> run_inherit(const std::vector<std::string>& argv) {
  RunOptions o;
  o.stdout_mode = Output::kInherit;
  o.stderr_mode = Output::kInherit;
  o.stdin_mode = Input::kInherit;
  return run(argv, o);
}

}  // namespace vt::process
