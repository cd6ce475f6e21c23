// The helper's own part of the hosts file: one marked block,
//
//   # BEGIN vellumtide
//   0.0.0.0 example.com
//   :: example.com
//   # END vellumtide
//
// Everything outside the block is kept byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt::helper {

inline constexpr std::string_view kBeginMarker = "# BEGIN vellumtide";
inline constexpr std::string_view kEndMarker = "# END vellumtide";

// `hosts` with its block (if any) replaced by one that blocks `domains`
// (repeats written once), at the place of the old block or else at the end.
// An empty list leaves no block. The domains must already be checked: they
// are written as given.
Result<std::string> with_block(std::string_view hosts, const std::vector<std::string>& domains);

// `hosts` without its block.
Result<std::string> without_block(std::string_view hosts);

}  // namespace vt::helper
