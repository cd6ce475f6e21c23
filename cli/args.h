// The command-line grammar of the tool: every subcommand, its arguments and
// help texts, parsed into one CliCommand; usage errors end with status 2.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"

namespace vt::cli {

// Subcommands without arguments.
struct PairCommand {};
struct StopCommand {};
struct StatusCommand {};
struct DoctorCommand {};
struct InstallHooksCommand {};
struct DisableCommand {};
struct EnableCommand {};
struct UninstallCommand {};
struct PanicCommand {};
struct ExportCommand {};
struct ListTriggersCommand {};
struct ReportCommand {};
struct VersionCommand {};
struct UpdateCommand {};
struct CheckHooksCommand {};

// One alternative per subcommand, in the order of the help listing.
using CliCommand =
    std::variant<SetupOptions, PairCommand, StartOptions, StopCommand, PauseOptions, StatusCommand,
                 DoctorCommand, AuditOptions, InstallHooksCommand, DisableCommand, EnableCommand,
                 UninstallCommand, PanicCommand, WhitelistOptions, DevicesOptions, SessionsOptions,
                 ExportCommand, ListTriggersCommand, AddTriggerOptions, RemoveTriggerOptions,
                 BlocklistOptions, ReportCommand, VersionCommand, LogsOptions, UpdateCommand,
                 CheckHooksCommand, RollbackHooksOptions, HookOptions, ProvisionRelaySecretOptions>;

// The parsed command line: no command means the dashboard.
struct Cli {
  std::optional<CliCommand> command;
};

// Either a command to run, or the exit status of a parse that ended the
// process by itself (help and version: 0, usage error: 2) after writing its
// text to `out` (help, version) or `err` (usage errors).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// `args` are the process arguments without the program name.
ParseOutcome parse_cli_command(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err);

// The same parse, always through the whole grammar (parse_cli_command takes
// a shortcut for bare subcommand names; tests hold the two alike).
ParseOutcome parse_with_grammar(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

// Runs the command's operation and returns the process exit status.
int dispatch(const Cli& cli);

// A one-line rendering of the parsed command ("add-trigger process=x
// grace=30"), for diagnostics and tests.
std::string describe(const Cli& cli);

}  // namespace vt::cli
