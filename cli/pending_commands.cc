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

int run_setup(const SetupOptions&) {
  return not_built();
}
int run_pair() {
  return not_built();
}
int run_doctor() {
  return not_built();
}
int run_uninstall() {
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

// Placeholders of the dashboard, session and listing commands, removed as
// each lands.
namespace vt::cli {
int run_dashboard() { return not_built(); }
int run_status() { return not_built(); }
int run_start(const StartOptions&) { return not_built(); }
int run_stop() { return not_built(); }
int run_pause(const PauseOptions&) { return not_built(); }
int run_disable() { return not_built(); }
int run_enable() { return not_built(); }
int run_panic() { return not_built(); }
int run_whitelist(const WhitelistOptions&) { return not_built(); }
int run_provision_relay_secret(const ProvisionRelaySecretOptions&) { return not_built(); }
int run_audit(const AuditOptions&) { return not_built(); }
int run_devices(const DevicesOptions&) { return not_built(); }
int run_sessions(const SessionsOptions&) { return not_built(); }
int run_export() { return not_built(); }
int run_list_triggers() { return not_built(); }
int run_add_trigger(const AddTriggerOptions&) { return not_built(); }
int run_remove_trigger(const RemoveTriggerOptions&) { return not_built(); }
int run_blocklist(const BlocklistOptions&) { return not_built(); }
int run_report() { return not_built(); }
}  // namespace vt::cli
