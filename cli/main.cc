// vellumtide: the command-line tool. Parses the arguments, runs the one
// operation they name and exits with its status.
#include <iostream>
#include <string>
#include <vector>

#include "cli/args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vt::cli::ParseOutcome outcome = vt::cli::parse_cli_command(args, std::cout, std::cerr);
  if (!outcome.cli) return outcome.exit_status;
  const int status = vt::cli::dispatch(*outcome.cli);
  std::cout.flush();
  return status;
}
