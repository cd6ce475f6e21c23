/*
 * Runs one service manager command and turns its end into an Outcome, keeping a program that never
 * started apart from one that ran and failed.
 */
#include "platform/service/manager_command.h"

#include "platform/process/process_names.h"

namespace vt::service {

std::string failure_text(const process::RunResult& run) {
  std::string text = trim(process::utf8_lossy(run.stderr_text));
  // Error output of only white space also falls back to the status.
  return text.empty() ? run.describe_status() : text;
}

Outcome run_step(const std::vector<std::string>& argv, const std::string& step) {
  auto run = process::run_capture(argv);
  if (!run.ok()) return {.ok = false, .failure = step + " failed: " + run.error().message()};
  if (!run->success()) return {.ok = false, .failure = step + " failed: " + failure_text(*run)};
  return {};
}

}  // namespace vt::service
