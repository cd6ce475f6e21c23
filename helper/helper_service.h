// What the stand-in privileged helper does with one request:
//   {"cmd": "applyBlocklist", "session_id": s, "domains": [...]}
//       puts exactly these domains out of reach, in place of what an earlier
//       apply put there;
//   {"cmd": "restore", "session_id": s}
//       lifts the block.
// Replies are {"ok": true} or {"ok": false, "error": "..."}. Every domain is
// checked again with validate_domain (the list comes from a database the
// user can write) and one bad domain refuses the whole request, changing
// nothing. Only root and the allowed uids are served.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"
#include "platform/helper_link/message.h"
#include "platform/helper_link/server.h"

namespace vt::helper {

class HelperService {
 public:
  HelperService(std::string hosts_path, std::set<uint32_t> allowed_uids);

  // The reply to one request from `peer`. Safe from several threads at once:
  // changes of the hosts file run one at a time.
  helper_link::Dictionary handle(const helper_link::PeerCredentials& peer,
                                 const Result<helper_link::Dictionary>& request);

 private:
  Status apply(const helper_link::Dictionary& request);
  Status restore();

  const std::string hosts_path_;
  const std::set<uint32_t> allowed_uids_;
  std::mutex file_mu_;
};

}  // namespace vt::helper
