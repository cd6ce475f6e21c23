// The web site's update notice "/version.json".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt {

struct VersionInfo {
  std::string latest_stable;                 // newest published version
  std::optional<std::string> min_supported;  // oldest still supported
  bool critical_security_update = false;     // missing reads as false
  std::optional<std::string> release_notes_url;

  bool operator==(const VersionInfo&) const = default;
};

// Reads the whole document strictly (see common/protocol/struct_reader.h); the
// error names the record ("struct VersionInfo") on a type mismatch. Texts
// are kept exactly as received.
Result<VersionInfo> parse_version_info(std::string_view body);

// `version` without its leading lower-case "v" characters ("vv1.2" -> "1.2").
std::string_view strip_leading_v(std::string_view version);

}  // namespace vt
