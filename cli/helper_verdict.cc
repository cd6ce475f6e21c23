#include "cli/helper_verdict.h"

#include <algorithm>

#include "cli/output.h"
#include "platform/service/systemd_user.h"

namespace vt::cli {
namespace {

using Mark = HelperVerdict::Mark;

// Under systemd the unit names the users the helper serves besides root; a
// helper written for someone else never blocks for this user.
std::optional<HelperVerdict> other_user(const service::HelperHealth& health, uint32_t me) {
  const auto& allowed = health.allowed_uids;
  if (!health.checked || me == 0 || std::find(allowed.begin(), allowed.end(), me) != allowed.end())
    return std::nullopt;
  std::string uids;  // root alone when the unit names nobody
  for (uint32_t uid : allowed) uids += (uids.empty() ? "" : ", ") + std::to_string(uid);
  return HelperVerdict{Mark::kCross, "installed for uid " + (uids.empty() ? "0" : uids) +
                                         ", not for you (uid " + std::to_string(me) +
                                         ") \u2014 see README"};
}

}  // namespace

HelperVerdict helper_verdict(const service::HelperInstall& install,
                             const service::HelperHealth& health,
                             const std::optional<HelperStatus>& agent_view, const Status& reach,
                             uint32_t me) {
  if (install.installed) {
    if (std::optional<HelperVerdict> verdict = other_user(health, me)) return *verdict;
  }
  // Where the manager starts the helper on demand (launchd), an idle socket
  // says nothing: being installed is all there is to check.
  const bool on_demand = install.installed && !health.checked;
  const bool heard = agent_view && agent_view->answered;
  if (heard && (reach.ok() || on_demand)) {
    if (agent_view->error)
      return {Mark::kCross, "helper refused: " + clean_text(*agent_view->error)};
    // A helper that serves without a system unit (started by hand, or a
    // sandbox's) has no installed program to name.
    return {Mark::kTick, install.installed ? install.program : "answering the agent"};
  }
  if (!install.installed) {
    // One the agent heard from earlier, started by hand, that has gone.
    if (heard) return {Mark::kCross, "not answering: " + clean_text(reach.error().message())};
    return {Mark::kDot, "not installed \u2014 iOS shields handle blocking"};
  }
  if (on_demand) return {Mark::kTick, install.program};
  if (!health.failure.empty()) return {Mark::kCross, clean_text(health.failure)};
  if (!health.active) {
    return {Mark::kCross,
            std::string("installed but not running \u2014 run: sudo systemctl enable --now ") +
                service::kHelperUnitName};
  }
  // The unit says it runs, yet nothing takes connections (it hangs, or is
  // being restarted).
  if (!reach.ok()) {
    return {Mark::kCross, "not answering: " + clean_text(reach.error().message()) +
                              " \u2014 run: sudo systemctl restart " + service::kHelperUnitName};
  }
  return {Mark::kTick, install.program};
}

}  // namespace vt::cli
