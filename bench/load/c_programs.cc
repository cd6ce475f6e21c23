/*
 * Compiles C programs with cc and runs them as children whose readiness is read from their log.
 * build_c_program() waits for the compiler and gives the path to put in the argv of
 * ReadyProgram::start(), which polls until the child is ready, ends or runs out of time. pid_ is
 * -1 while no child is held, so stop() can be repeated.
 */
#include "bench/load/c_programs.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/load/bench_process.h"

namespace vt::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kReadyLimit = std::chrono::seconds(10);

bool first_line_is_ready(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  // A line caught half written, such as "rea", compares unequal and is read again at the next
  // poll.
  return std::getline(in, line) && line == "ready";
}

}  // namespace

std::optional<std::string> build_c_program(AgentSandbox& sandbox, const std::string& source,
                                           const std::vector<std::string>& libraries) {
  const std::string name = std::filesystem::path(source).stem().string();
  const std::string program = sandbox.scratch(name);
  std::vector<std::string> argv = {"/usr/bin/cc", "-O2", "-o", program, source};
  // Libraries follow the source because the linker resolves symbols from left to right.
  argv.insert(argv.end(), libraries.begin(), libraries.end());
  auto built = run_to_exit(argv, {"PATH=/usr/bin:/bin"}, program + ".cc.log");
  if (!built.ok() || *built != 0) {
    std::fprintf(stderr, "cc failed to build %s (see %s.cc.log)\n", name.c_str(), program.c_str());
    return std::nullopt;
  }
  return program;
}

ReadyProgram::~ReadyProgram() {
  stop();
}

bool ReadyProgram::start(const std::vector<std::string>& argv, const std::string& log) {
  // Overwriting pid_ with a child still running would leave that one neither killed nor reaped.
  stop();
  auto pid = spawn(argv, {"PATH=/usr/bin:/bin"}, log);
  if (!pid.ok()) {
    std::fprintf(stderr, "%s\n", pid.error().message().c_str());
    return false;
  }
  pid_ = *pid;
  const auto deadline = SteadyClock::now() + kReadyLimit;
  while (SteadyClock::now() < deadline && running(pid_)) {
    if (first_line_is_ready(log)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "%s did not get ready (see %s)\n", argv[0].c_str(), log.c_str());
  stop();
  return false;
}

void ReadyProgram::stop() {
  if (pid_ < 0) return;
  kill_now(pid_);
  wait_exit(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

}  // namespace vt::bench
