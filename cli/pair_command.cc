// pair: fetches a pairing offer from the agent and shows it as a QR code.
#include <iostream>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/qr_code.h"

namespace vt::cli {
namespace {

Status pair() {
  auto reply = ipc_round_trip(cli_request::Pair{});
  if (!reply.ok()) return reply.error();
  if (!reply->success) {
    return Error("vellumtided error: " + reply->error_text.value_or("pairing offer unavailable"));
  }
  if (!reply->pairing_offer) return Error("agent did not return a pairing offer");
  auto qr = encode_qr(*reply->pairing_offer);
  if (!qr.ok()) return Error("QR encoding failed: " + qr.error().message());
  std::cout << "\nScan this QR code in the VellumTide iOS app. Expires in 60 seconds.\n\n"
            << render_half_blocks(*qr) << "\n";
  return ok_status();
}

}  // namespace

int run_pair() {
  Status s = pair();
  std::cout.flush();
  if (!s.ok()) return report_error(s.error());
  return 0;
}

}  // namespace vt::cli
