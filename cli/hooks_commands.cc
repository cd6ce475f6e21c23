// The hook subcommands: install-hooks, check-hooks, rollback-hooks and the
// hidden _hook that the IDEs run.
#include <chrono>
#include <iostream>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/hooks.h"
#include "cli/output.h"

namespace vt::cli {
namespace {

// Maps the outcome of each hook function to a process exit code: installing gives 0 even when an
// IDE failed, checking gives 1 for an outdated config, and an error result gives whatever
// report_error returns. The clock is read here and passed down as an argument.
std::int64_t now_unix_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int run_install_hooks() {
  install_hooks(std::cout, std::cerr, now_unix_secs());
  return 0;
}

int run_check_hooks() {
  auto outdated = check_hooks(std::cout);
  if (!outdated.ok()) return report_error(outdated.error());
  return *outdated ? 1 : 0;
}

int run_rollback_hooks(const RollbackHooksOptions& options) {
  Status s = rollback_hooks(options.agent, std::cout);
  if (!s.ok()) return report_error(s.error());
  return 0;
}

int run_hook(const HookOptions& options) {
  auto reply = ipc_round_trip(cli_request::Hook{options.event, options.source, options.id});
  if (!reply.ok()) return report_error(reply.error());
  // An unsuccessful reply is only printed and the exit code stays 0; a failed round trip has
  // already returned above.
  if (!reply->success && reply->error_text) {
    std::cerr << "vellumtide hook error: " + clean_text(*reply->error_text) + "\n";
  }
  return 0;
}

}  // namespace vt::cli
