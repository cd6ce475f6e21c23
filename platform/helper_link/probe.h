// Whether a helper listens on the helper link now, for doctor: a status the
// agent keeps says only how the helper answered its last request, however
// long ago. The probe connects and closes again without sending anything,
// so the helper carries out nothing.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace vt::helper_link {

// Ok when something accepted a connection at `socket_path` within `limit`
// and runs as root or as this process's user (the peer the agent would talk
// to); else why not ("cannot reach {path}: Connection refused").
Status probe_helper(const std::string& socket_path, std::chrono::milliseconds limit);

}  // namespace vt::helper_link
