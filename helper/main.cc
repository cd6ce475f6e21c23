// vellumtide-helper: the privileged helper that the agent asks to block and
// unblock domains in the hosts file. Normally run as root by the service
// manager; with --hosts-file and --socket it serves a sandbox instead.
#include <cstdio>
#include <string>
#include <vector>

#include "helper/helper_service.h"
#include "helper/options.h"
#include "platform/helper_link/connection.h"
#include "platform/helper_link/server.h"

int main(int argc, char** argv) {
  using namespace vt;
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<helper::Options> options = helper::parse_options(args);
  if (!options.ok()) {
    std::fprintf(stderr, "error: %s\n\n%s", options.error().message().c_str(), helper::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(helper::kUsage, stdout);
    return 0;
  }
  const std::string socket_path =
      options->socket_path.empty() ? helper_link::helper_socket_path() : options->socket_path;

  Result<std::unique_ptr<helper_link::Server>> server = helper_link::Server::listen(socket_path);
  if (!server.ok()) {
    std::fprintf(stderr, "error: %s\n", server.error().message().c_str());
    return 1;
  }
  if (Status s = helper_link::stop_on_termination_signals(**server); !s.ok()) {
    std::fprintf(stderr, "error: %s\n", s.error().message().c_str());
    return 1;
  }
  helper::HelperService service(options->hosts_file, options->allowed_uids);
  // Only now that this helper holds the socket: no other one is writing.
  service.remove_leftovers();

  std::string uids = "0";
  for (uint32_t uid : options->allowed_uids) uids += ", " + std::to_string(uid);
  std::fprintf(stderr, "vellumtide-helper: serving %s for %s (uids %s)\n", socket_path.c_str(),
               options->hosts_file.c_str(), uids.c_str());

  helper_link::Server& srv = **server;
  helper_link::ServePolicy policy;
  policy.admit = [&](const helper_link::PeerCredentials& peer) { return service.admits(peer); };
  policy.notice = [](const std::string& line) {
    std::fprintf(stderr, "vellumtide-helper: %s\n", line.c_str());
  };
  Status served = srv.serve(
      [&](const helper_link::PeerCredentials& peer, const Result<helper_link::Dictionary>& req) {
        return service.handle(peer, req, [&srv] { return srv.caller_gone(); });
      },
      policy);
  if (!served.ok()) {
    std::fprintf(stderr, "error: %s\n", served.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "vellumtide-helper: stopped\n");
  return 0;
}
