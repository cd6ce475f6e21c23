#include "helper/hosts_block.h"

#include <optional>
#include <set>

namespace vt::helper {
namespace {

// The line's text without its line end ("\n" or "\r\n").
std::string_view line_text(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct Split {
  std::string outside;             // every line outside the block, unchanged
  std::optional<size_t> block_at;  // where in `outside` the block stood
};

// Separates the block from the rest. A marker out of place (an end without
// a begin, a begin inside the block, no end) is an error, so that a file
// someone edited by hand is never cut in the wrong place.
Result<Split> split(std::string_view hosts) {
  Split s;
  bool inside = false;
  size_t pos = 0;
  while (pos < hosts.size()) {
    size_t nl = hosts.find('\n', pos);
    size_t end = nl == std::string_view::npos ? hosts.size() : nl + 1;
    std::string_view line = hosts.substr(pos, end - pos);
    pos = end;
    std::string_view text = line_text(line);
    if (text == kBeginMarker) {
      if (inside) return Error("the hosts file has a vellumtide block inside another one");
      if (s.block_at) return Error("the hosts file has more than one vellumtide block");
      inside = true;
      s.block_at = s.outside.size();
      continue;
    }
    if (text == kEndMarker) {
      if (!inside) return Error("the hosts file has \"# END vellumtide\" without its begin line");
      inside = false;
      continue;
    }
    if (!inside) s.outside.append(line);
  }
  if (inside) return Error("the hosts file has a vellumtide block without its end line");
  return s;
}

}  // namespace

Result<std::string> with_block(std::string_view hosts, const std::vector<std::string>& domains) {
  Result<Split> s = split(hosts);
  if (!s.ok()) return s.error();
  if (domains.empty()) return s->outside;

  std::string block;
  block.append(kBeginMarker).push_back('\n');
  std::set<std::string_view> written;
  for (const std::string& d : domains) {
    if (!written.insert(d).second) continue;
    block.append("0.0.0.0 ").append(d).push_back('\n');
    block.append(":: ").append(d).push_back('\n');
  }
  block.append(kEndMarker).push_back('\n');

  std::string out = std::move(s->outside);
  size_t at = s->block_at.value_or(out.size());
  // The block starts on a line of its own.
  if (at > 0 && out[at - 1] != '\n') {
    out.insert(at, "\n");
    ++at;
  }
  out.insert(at, block);
  return out;
}

Result<std::string> without_block(std::string_view hosts) {
  Result<Split> s = split(hosts);
  if (!s.ok()) return s.error();
  return s->outside;
}

}  // namespace vt::helper
