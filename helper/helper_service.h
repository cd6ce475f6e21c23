// What the stand-in privileged helper does with one request:
//   {"cmd": "applyBlocklist", "session_id": s, "domains": [...]}
//       puts exactly these domains out of reach, in place of what an earlier
//       apply put there;
//   {"cmd": "restore", "session_id": s}
//       lifts the block.
// Replies are {"ok": true} or {"ok": false, "error": "..."}. Every domain is
// checked again with validate_domain (the list comes from a database the
// user can write) and one bad domain refuses the whole request, changing
// nothing. Restore gives back the file's bytes, owner, group and mode as
// they were before the first apply, and no file when there was none. An
// apply whose caller has already gone is dropped: nobody would own that
// block. Only root and the allowed uids are served.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"
#include "common/hosts_block/hosts_block.h"
#include "platform/helper_link/message.h"
#include "platform/helper_link/server.h"
#include "platform/hosts_file/hosts_file.h"

namespace vt::helper {

class HelperService {
 public:
  HelperService(std::string hosts_path, std::set<uint32_t> allowed_uids);

  // Whether `peer` may be served at all; a refusal is logged (repeats of
  // one uid at 1, 10, 100, ... times).
  bool admits(const helper_link::PeerCredentials& peer);

  // The reply to one request from `peer`. `caller_gone` tells whether the
  // caller has closed its connection by now (null: never). Safe from several
  // threads at once: changes of the hosts file run one at a time.
  helper_link::Dictionary handle(const helper_link::PeerCredentials& peer,
                                 const Result<helper_link::Dictionary>& request,
                                 const std::function<bool()>& caller_gone = {});

  // Removes temporary files that a helper killed while writing left beside
  // the hosts file; logs how many.
  void remove_leftovers();

 private:
  Status apply(const helper_link::Dictionary& request, const std::function<bool()>& caller_gone);
  Status restore();
  Status write_hosts(const hosts_file::Contents& current, const hosts_block::HostsText& next);

  const std::string hosts_path_;
  const std::set<uint32_t> allowed_uids_;
  std::mutex file_mu_;
  std::mutex refused_mu_;
  std::map<uint32_t, uint64_t> refused_;
};

}  // namespace vt::helper
