/*
 * Starts children with posix_spawn, then watches, signals and reaps them by pid; small helpers for
 * limits, /proc and scratch directories stand beside. A pid from spawn() is left for the caller to
 * reap, usually through wait_exit(), while run_to_exit() does both steps itself. running() only
 * peeks, so it can be repeated before the reaping. children_cpu_time() counts a child only once it
 * has been reaped.
 */
#include "bench/load/bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace vt::bench {
namespace {

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The pointers borrow from `v`, which must outlive the result unchanged. The closing null marks
// the end of the list for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<int> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& log_path) {
  if (argv.empty()) return Error("spawn: no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // No O_CLOEXEC here: the open happens in the child, and glibc can leave
  // the flag on descriptor 1, which then closes at exec.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Actions run in the order added, so descriptor 1 is already the log here and both streams share
  // one open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn would disregard the mask and the default set given above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Error("failed to start " + argv[0] + ": " + std::strerror(rc));
  return static_cast<int>(pid);
}

Result<int> run_to_exit(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& log_path) {
  auto pid = spawn(argv, env, log_path);
  if (!pid.ok()) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(std::string("waitpid: ") + std::strerror(errno));
  }
  if (!WIFEXITED(status)) return Error(argv[0] + ": " + describe_status(status));
  return WEXITSTATUS(status);
}

std::chrono::microseconds children_cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  // Seconds and microseconds are summed apart: 1.7 s user and 0.6 s system give 1 s + 1,300,000 us
  // = 2.3 s.
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void terminate(int pid) {
  // kill() reads 0 as the caller's process group and -1 as every process it may signal, so an
  // unset pid must stop here.
  if (pid > 0) ::kill(pid, SIGTERM);
}

void kill_now(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

std::optional<std::string> wait_exit(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Checked before the deadline, so even a zero limit reaps a child that has already ended.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return describe_status(status);
    // A pid reaped earlier gets a text too, since none would mean it still runs.
    if (r < 0 && errno != EINTR) return "not a child";
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool running(int pid) {
  // WNOWAIT leaves an ended child to be reaped by wait_exit.
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also succeeds when nothing has ended and leaves si_pid 0.
  return info.si_pid == 0;
}

std::optional<uint64_t> proc_status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    try {
      // stoull skips the leading blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
      return std::stoull(line.substr(prefix.size()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<std::string> make_temp_dir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the XXXXXX inside templ itself, which is then the result.
  if (::mkdtemp(templ.data()) == nullptr) {
    return Error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  return templ;
}

uint32_t own_uid() {
  return static_cast<uint32_t>(::getuid());
}

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace vt::bench
