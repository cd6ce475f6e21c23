// start, stop, pause, disable, enable, panic, whitelist and the hidden
// relay-secret command: one request each, the reply printed as it comes.
#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/durations.h"
#include "cli/output.h"

namespace vt::cli {
namespace {

int send_and_print(const CliRequest& request) {
  auto reply = ipc_round_trip(request);
  if (!reply) return report_error(reply.error());
  return print_response(*reply);
}

// The secret from standard input, without the line feed that ends a line
// typed or piped in.
std::string read_secret_from_stdin() {
  std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

int run_start(const StartOptions& options) {
  cli_request::Start request;
  if (options.duration) {
    auto seconds = parse_duration(*options.duration);
    if (!seconds) return report_error(seconds.error());
    request.duration_secs = *seconds;
  }
  request.source = "manual";
  return send_and_print(request);
}

int run_stop() {
  return send_and_print(cli_request::Stop{});
}

int run_pause(const PauseOptions& options) {
  auto seconds = parse_duration(options.duration);
  if (!seconds) return report_error(seconds.error());
  return send_and_print(cli_request::Pause{*seconds});
}

int run_disable() {
  return send_and_print(cli_request::Disable{});
}

int run_enable() {
  return send_and_print(cli_request::Enable{});
}

int run_panic() {
  return send_and_print(cli_request::Panic{});
}

int run_whitelist(const WhitelistOptions& options) {
  auto ms = parse_duration_ms(options.duration);
  if (!ms) return report_error(ms.error());
  return send_and_print(cli_request::Whitelist{options.domain, *ms, options.reason});
}

int run_provision_relay_secret(const ProvisionRelaySecretOptions& options) {
  // "-" keeps the secret off the command line, where any local user's
  // process listing can read it.
  std::string value = options.value == "-" ? read_secret_from_stdin() : options.value;
  if (!valid_utf8(value)) {
    // A usage error like a VALUE typed that way (the grammar refuses those):
    // a repaired secret would never match the relay's.
    std::cout.flush();
    std::cerr << "error: VALUE: the secret read from standard input is not valid UTF-8 text\n";
    return 2;
  }
  // Storing nothing would wipe the secret the paired phones hold.
  if (value.empty()) return report_error(Error("relay secret is empty"));
  return send_and_print(cli_request::ProvisionRelaySecret{std::move(value)});
}

}  // namespace vt::cli
