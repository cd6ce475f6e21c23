// doctor's helper line: whether the privileged helper serves this user, from
// what it did for the agent when the agent can tell, else from its unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
// helper request yet, or when it is older than that member; `me` is the
// tool's real uid.
//
// A unit written for other users is said first. Then what the agent saw
// wins: a helper that answered it serves, whoever started it, and one that
// refused says why. Without that, the unit's state decides.
HelperVerdict helper_verdict(const service::HelperInstall& install,
                             const service::HelperHealth& health,
                             const std::optional<HelperStatus>& agent_view, uint32_t me);

}  // namespace vt::cli
