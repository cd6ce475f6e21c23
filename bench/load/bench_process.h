// What the load bench needs from the system beyond sockets: background
// children (the agent and the stand-in helper) started with an exact
// environment, signalled and reaped; their memory figures from /proc; a
// private scratch directory; a higher open-file limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vt::bench {

// Starts argv[0] (a path) with exactly `env` ("NAME=value"), standard input
// from /dev/null and standard output and error appended to `log_path`.
// Returns the child's pid.
Result<int> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& log_path);

// Starts a child as spawn() does and waits for its end without polling;
// its exit status, or an error when it did not start or exit normally.
Result<int> run_to_exit(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& log_path);

// CPU time (user and system) of all children reaped so far.
std::chrono::microseconds children_cpu_time();

// SIGTERM / SIGKILL to one child.
void terminate(int pid);
void kill_now(int pid);

// Waits at most `limit` for the child to end and reaps it. The wait status
// text ("exit status 0", "killed by signal 9"), or none when it still runs.
std::optional<std::string> wait_exit(int pid, std::chrono::milliseconds limit);

// True while the child has not ended (it is not reaped here).
bool running(int pid);

// A "VmHWM" / "VmRSS" style line of /proc/<pid>/status, in KiB.
std::optional<uint64_t> proc_status_kib(int pid, const std::string& field);

// A new private (0700) directory under the temporary directory.
Result<std::string> make_temp_dir(const std::string& prefix);

// The real uid of this process.
uint32_t own_uid();

// Raises this process's soft open-file limit to the hard one (children
// inherit it).
void raise_open_file_limit();

}  // namespace vt::bench
