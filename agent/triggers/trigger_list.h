// The web site's trigger list "/triggers.json": process names of coding
// agents and IDEs that should count as triggers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt {

struct RemoteTriggerEntry {
  std::string process;
  std::string source;                              // read, not used
  uint8_t tier = 0;                                // read, not used
  std::optional<std::string> hook_path;            // read, not used
  uint32_t grace_s = 0;                            // grace period of the new trigger
  std::optional<std::string> hook_schema_version;  // read, not used

  bool operator==(const RemoteTriggerEntry&) const = default;
};

struct RemoteTriggerList {
  uint32_t version = 0;
  std::optional<std::string> min_app_version;  // oldest agent that may apply it
  std::vector<RemoteTriggerEntry> triggers;

  bool operator==(const RemoteTriggerList&) const = default;
};

// Reads the whole document strictly (see common/protocol/struct_reader.h); the
// error names the record ("struct RemoteTriggerList") on a type mismatch.
Result<RemoteTriggerList> parse_remote_trigger_list(std::string_view body);

}  // namespace vt
