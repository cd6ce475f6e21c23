// The small C programs the benches set beside the agent (bench/*.c): each
// compiled with cc at run time into the sandbox and run in a process of its
// own, so that it competes with the load clients only as the agent does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/load/agent_sandbox.h"

namespace vt::bench {

// Builds the C file `source` with cc into the sandbox, linked with
// `libraries`, as a program named after the file; its path, or none (the
// reason on standard error).
std::optional<std::string> build_c_program(AgentSandbox& sandbox, const std::string& source,
                                           const std::vector<std::string>& libraries);

// A program that prints "ready" as its first line once it is set up, and
// then runs until it is killed. Killed and reaped when this goes.
class ReadyProgram {
 public:
  ReadyProgram() = default;
  ~ReadyProgram();
  ReadyProgram(const ReadyProgram&) = delete;
  ReadyProgram& operator=(const ReadyProgram&) = delete;

  // Starts `argv` with output to `log` and waits at most 10 s for "ready".
  // False (the reason on standard error) when it did not get there.
  bool start(const std::vector<std::string>& argv, const std::string& log);
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

}  // namespace vt::bench
