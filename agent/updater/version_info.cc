/*
 * Reads the update notice into a VersionInfo or returns the reader's error, and offers the prefix
 * stripping that callers apply to the versions afterwards.
 */
#include "agent/updater/version_info.h"

#include "common/protocol/struct_reader.h"

namespace vt {

Result<VersionInfo> parse_version_info(std::string_view body) {
  json::StructReader doc(body);
  json::Value root;
  VersionInfo out;
  static constexpr std::string_view names[] = {"latest_stable", "min_supported",
                                               "critical_security_update", "release_notes_url"};
  bool seen[4] = {};
  auto take = [&](size_t i, const json::Value& m) {
    switch (i) {
      case 0:
        return doc.string(m, &out.latest_stable);
      case 1:
        return doc.optional_string(m, &out.min_supported);
      case 2:
        // Unlike the optional strings, this member may be left out but not be null.
        return doc.boolean(m, &out.critical_security_update);
      default:
        return doc.optional_string(m, &out.release_notes_url);
    }
  };
  // Only latest_stable is required; missing() records the error and returns false, which leads to
  // the error return.
  if (!doc.read_root(&root) || !doc.members(root, "struct VersionInfo", names, seen, take) ||
      (!seen[0] && !doc.missing("latest_stable")) || !doc.finish()) {
    return doc.error();
  }
  return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view strip_leading_v(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

}  // namespace vt
