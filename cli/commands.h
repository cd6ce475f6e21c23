// One entry per subcommand of the tool. The grammar (args.cc) parses the
// command line into one of the option records below and calls the matching
// function; the function does all of the command's work, prints its own
// output and returns the process exit status (0 success, 1 failure).
//
// An operation that fails with an error value prints it with report_error()
// (cli/output.h): "Error: " and the message, then its causes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vt::cli {

// ---- agent installation, hooks, pairing, doctor, logs, version, update ----

struct SetupOptions {
  bool non_interactive = false;  // --non-interactive
};
struct RollbackHooksOptions {
  std::string agent;  // AGENT
};
struct HookOptions {
  std::string event;              // EVENT
  std::string source;             // --source
  std::optional<std::string> id;  // --id
};
struct LogsOptions {
  bool follow = false;  // --follow
};

int run_setup(const SetupOptions& options);
int run_pair();
int run_doctor();
int run_install_hooks();
int run_uninstall();
int run_version();
int run_logs(const LogsOptions& options);
int run_update();
int run_check_hooks();
int run_rollback_hooks(const RollbackHooksOptions& options);
int run_hook(const HookOptions& options);

// ---- dashboard and status ----

int run_dashboard();
int run_status();

// ---- session control ----

struct StartOptions {
  std::optional<std::string> duration;  // -d/--duration
};
struct PauseOptions {
  std::string duration;  // DURATION
};
struct WhitelistOptions {
  std::string domain;                 // DOMAIN
  std::string duration;               // DURATION
  std::optional<std::string> reason;  // --reason
};
struct ProvisionRelaySecretOptions {
  std::string value;  // VALUE ("-" reads the secret from standard input)
};

int run_start(const StartOptions& options);
int run_stop();
int run_pause(const PauseOptions& options);
int run_disable();
int run_enable();
int run_panic();
int run_whitelist(const WhitelistOptions& options);
int run_provision_relay_secret(const ProvisionRelaySecretOptions& options);

// ---- listing and editing ----

struct AuditOptions {
  std::optional<std::string> since;  // --since
};
struct DevicesOptions {
  std::optional<std::string> remove;    // --remove
  std::optional<std::string> rename;    // --rename
  std::optional<std::string> new_name;  // --new-name
};
struct SessionsOptions {
  bool today = false;  // --today
};
struct AddTriggerOptions {
  std::string process;       // PROCESS
  std::uint32_t grace = 30;  // --grace
};
struct RemoveTriggerOptions {
  std::string process;  // PROCESS
};
enum class BlocklistAction { Show, Add, Remove };
struct BlocklistOptions {
  BlocklistAction action = BlocklistAction::Show;
  std::string domain;  // DOMAIN of add and remove
};

int run_audit(const AuditOptions& options);
int run_devices(const DevicesOptions& options);
int run_sessions(const SessionsOptions& options);
int run_export();
int run_list_triggers();
int run_add_trigger(const AddTriggerOptions& options);
int run_remove_trigger(const RemoveTriggerOptions& options);
int run_blocklist(const BlocklistOptions& options);
int run_report();

}  // namespace vt::cli
