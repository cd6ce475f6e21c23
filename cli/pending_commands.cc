// TEMPORARY: placeholders for subcommands whose real definitions are still
// being written, so the tool links meanwhile. Each prints "error: not built
// yet" and fails.
//
// To the author of setup, uninstall, hooks, pair, doctor, logs, version and
// update: delete each placeholder below in the same commit that adds its real
// definition (and this file once it is empty).
#include <iostream>

#include "cli/commands.h"

namespace vt::cli {
static int not_built() {
  std::cerr << "error: not built yet\n";
  return 1;
}

int run_pair() {
  return not_built();
}
int run_doctor() {
  return not_built();
}
int run_version() {
  return not_built();
}
int run_logs(const LogsOptions&) {
  return not_built();
}
int run_update() {
  return not_built();
}
int run_hook(const HookOptions&) {
  return not_built();
}

}  // namespace vt::cli
