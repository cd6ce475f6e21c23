// doctor's helper line: whether the privileged helper serves this user now,
// from whether it accepts a connection now, what it last did for the agent
// and its unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/protocol/messages.h"
#include "platform/service/agent_service.h"

namespace vt::cli {

struct HelperVerdict {
  enum class Mark { kTick, kCross, kDot };
  Mark mark = Mark::kDot;
  std::string text;
};

// `install` and `health` as the service manager reports them (`health` is
// only consulted for an installed helper); `agent_view` is the status
// reply's helper member, none when no agent answered, when it has made no
// helper request yet, or when it is older than that member; `reach` is
// whether a helper accepted a connection on its socket just now (or why
// not); `me` is the tool's real uid.
//
// A unit written for other users is said first. Then, while a helper
// accepts connections, what the agent saw wins: one that answered it
// serves, whoever started it, and one that refused says why. A helper the
// agent heard from that no longer accepts any does not serve, however it
// answered. Otherwise the unit's state decides, and an active unit passes
// only while its helper accepts. Where the manager starts the helper on
// demand (launchd), an idle socket says nothing.
HelperVerdict helper_verdict(const service::HelperInstall& install,
                             const service::HelperHealth& health,
                             const std::optional<HelperStatus>& agent_view, const Status& reach,
                             uint32_t me);

}  // namespace vt::cli
