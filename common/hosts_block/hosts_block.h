// The helper's own part of the hosts file: one marked block,
//
//   # BEGIN vellumtide
//   0.0.0.0 example.com
//   :: example.com
//   # END vellumtide
//
// Everything outside the block is kept byte for byte. What the block needed
// besides itself is noted on its begin line, so that removing it gives the
// user's bytes back exactly, even after the helper restarted:
//   "# BEGIN vellumtide (added the line end above)": the last line had no
//   line end, one was added to start the block on a line of its own;
//   "# BEGIN vellumtide (created the file)": there was no hosts file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vt::hosts_block {

inline constexpr std::string_view kBeginMarker = "# BEGIN vellumtide";
inline constexpr std::string_view kEndMarker = "# END vellumtide";
inline constexpr std::string_view kAddedLineEndNote = " (added the line end above)";
inline constexpr std::string_view kCreatedNote = " (created the file)";

// The hosts file's text, or no file at all.
struct HostsText {
  bool exists = false;
  std::string text;
  bool operator==(const HostsText&) const = default;
};

// `hosts` with its block (if any) replaced by one that blocks `domains`
// (repeats written once), at the place of the old block or else at the end.
// An empty list leaves no block (as without_block). The domains must
// already be checked: they are written as given.
Result<HostsText> with_block(const HostsText& hosts, const std::vector<std::string>& domains);

// `hosts` without its block, undoing what the block added: the line end,
// when nothing follows the block; the file, when nothing else is in it.
Result<HostsText> without_block(const HostsText& hosts);

// The domains the block of `hosts_text` holds, in order, each once; none
// when there is no block (or an empty one). Misplaced markers are the
// errors with_block gives.
Result<std::vector<std::string>> block_domains(std::string_view hosts_text);

// What a hosts file holds of the block, told apart by the rules with_block
// and without_block follow, so that a reader agrees with the helper.
struct FoundBlock {
  std::vector<std::string> domains;  // as block_domains gives them
  // Set when the markers are out of place: the helper refuses to touch the
  // block, and this is its reason. Which names the block holds is then
  // unknown, and `domains` is empty.
  std::optional<std::string> misplaced;
  bool operator==(const FoundBlock&) const = default;
};
FoundBlock find_block(std::string_view hosts_text);

}  // namespace vt::hosts_block
