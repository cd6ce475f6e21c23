// Running another program without a shell.
//
// The program is looked up on PATH (posix_spawnp) and gets exactly the
// argument vector given: nothing is split, quoted or expanded. Each of the
// child's standard streams is chosen separately: captured into the result,
// discarded (/dev/null) or inherited from this process (the terminal, for
// pass-through such as `tail -f`). The child is always waited for before a
// run returns, so no zombie is left behind, whatever went wrong.
//
//   auto r = vt::process::run_capture({"ps", "ax", "-o", "comm="});
//   if (!r.ok()) ...                 // could not start it, or a pipe failed
//   r->stdout_text                   // everything it wrote on standard output
//   r->success()                     // exited with status 0
//
//   vt::process::run_inherit({"tail", "-n", "50", "-f", log});  // shares the terminal
//
// The child starts with an empty signal mask and default handling of
// SIGPIPE, SIGINT, SIGTERM, SIGCHLD and SIGHUP even when this process blocks
// or ignores them. Runs are blocking; call them off the event loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vt::process {

// What becomes of one of the child's output streams.
enum class Output {
  kCapture,  // read into RunResult
  kDiscard,  // /dev/null
  kInherit,  // this process's own stream
};

// Where the child's standard input comes from.
enum class Input {
  kNull,     // /dev/null (reads see end of file at once)
  kText,     // RunOptions::stdin_text, then end of file
  kInherit,  // this process's own standard input
};

struct RunOptions {
  Output stdout_mode = Output::kCapture;
  Output stderr_mode = Output::kCapture;
  Input stdin_mode = Input::kNull;
  // Written to the child when stdin_mode is kText. A child that exits without
  // reading it all is not an error.
  std::string stdin_text;
};

struct RunResult {
  // The exit status when the child exited normally, else none.
  std::optional<int> exit_code;
  // The signal that ended the child, else 0.
  int term_signal = 0;
  // Captured output (empty for streams not captured). Raw bytes, not
  // checked for valid UTF-8.
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code == 0; }
  // Ended by SIGPIPE: it wrote to a pipe whose reader had gone away (the
  // way `tail -f | head` ends).
  bool ended_by_broken_pipe() const;
  // "exit status 3", "killed by signal 9" — for error messages.
  std::string describe_status() const;
};

// Starts argv[0] from PATH with the arguments argv[1..], waits for it to
// end and returns how it ended. An error means it could not be started
// ("failed to start {program}: {reason}") or its output could not be read;
// a non-zero exit is NOT an error (see RunResult::success()).
Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options);

// Standard output and standard error captured, standard input /dev/null.
Result<RunResult> run_capture(const std::vector<std::string>& argv);

// Standard output captured, standard error discarded, standard input
// /dev/null (what the process watcher wants of `ps`).
Result<RunResult> run_capture_stdout(const std::vector<std::string>& argv);

// All three streams shared with this process: the child talks to the
// terminal directly. Returns when it ends.
Result<RunResult> run_inherit(const std::vector<std::string>& argv);

}  // namespace vt::process
