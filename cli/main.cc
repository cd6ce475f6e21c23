// vellumtide: the command-line tool. Parses the arguments, runs the one
// operation they name and exits with its status.
#include <iostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/output.h"

int main(int argc, char** argv) {
  vt::cli::CheckedStdout out;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vt::cli::ParseOutcome outcome = vt::cli::parse_cli_command(args, std::cout, std::cerr);
  if (!outcome.cli) return out.finish(outcome.exit_status);
  return out.finish(vt::cli::dispatch(*outcome.cli));
}
