#include "common/hosts_block/hosts_block.h"

#include <optional>
#include <set>
#include <vector>

namespace vt::hosts_block {
namespace {

// The line's text without its line end ("\n" or "\r\n").
std::string_view line_text(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

enum class Note { kNone, kAddedLineEnd, kCreated };

std::optional<Note> begin_marker(std::string_view text) {
  if (!text.starts_with(kBeginMarker)) return std::nullopt;
  text.remove_prefix(kBeginMarker.size());
  if (text.empty()) return Note::kNone;
  if (text == kAddedLineEndNote) return Note::kAddedLineEnd;
  if (text == kCreatedNote) return Note::kCreated;
  return std::nullopt;
}

struct Split {
  std::string outside;                   // every line outside the block, unchanged
  std::vector<std::string_view> inside;  // the block's lines, without line ends
  std::optional<size_t> block_at;        // where in `outside` the block stood
  Note note = Note::kNone;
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
    if (std::optional<Note> note = begin_marker(text)) {
      if (inside) return Error("the hosts file has a vellumtide block inside another one");
      if (s.block_at) return Error("the hosts file has more than one vellumtide block");
      inside = true;
      s.block_at = s.outside.size();
      s.note = *note;
      continue;
    }
    if (text == kEndMarker) {
      if (!inside) return Error("the hosts file has \"# END vellumtide\" without its begin line");
      inside = false;
      continue;
    }
    if (inside) {
      s.inside.push_back(text);
    } else {
      s.outside.append(line);
    }
  }
  if (inside) return Error("the hosts file has a vellumtide block without its end line");
  return s;
}

HostsText undo_block(Split s) {
  std::string out = std::move(s.outside);
  if (!s.block_at) return {true, std::move(out)};
  const size_t at = *s.block_at;
  // The added line end goes only while the block was last: a line written
  // after it since then keeps its own start.
  if (s.note == Note::kAddedLineEnd && at == out.size() && at > 0 && out[at - 1] == '\n') {
    out.pop_back();
  }
  if (s.note == Note::kCreated && out.empty()) return {false, ""};
  return {true, std::move(out)};
}

}  // namespace

Result<HostsText> with_block(const HostsText& hosts, const std::vector<std::string>& domains) {
  Result<Split> s = split(hosts.text);
  if (!s.ok()) return s.error();
  if (domains.empty()) return hosts.exists ? undo_block(std::move(*s)) : hosts;

  Note note = s->block_at ? s->note : (hosts.exists ? Note::kNone : Note::kCreated);
  std::string out = std::move(s->outside);
  size_t at = s->block_at.value_or(out.size());
  // The block starts on a line of its own.
  if (at > 0 && out[at - 1] != '\n') {
    out.insert(at, "\n");
    ++at;
    note = Note::kAddedLineEnd;
  }

  std::string block(kBeginMarker);
  if (note == Note::kAddedLineEnd) block.append(kAddedLineEndNote);
  if (note == Note::kCreated) block.append(kCreatedNote);
  block.push_back('\n');
  std::set<std::string_view> written;
  for (const std::string& d : domains) {
    if (!written.insert(d).second) continue;
    block.append("0.0.0.0 ").append(d).push_back('\n');
    block.append(":: ").append(d).push_back('\n');
  }
  block.append(kEndMarker).push_back('\n');
  out.insert(at, block);
  return HostsText{true, std::move(out)};
}

Result<HostsText> without_block(const HostsText& hosts) {
  if (!hosts.exists) return hosts;
  Result<Split> s = split(hosts.text);
  if (!s.ok()) return s.error();
  return undo_block(std::move(*s));
}

Result<std::vector<std::string>> block_domains(std::string_view hosts_text) {
  Result<Split> s = split(hosts_text);
  if (!s.ok()) return s.error();
  // Each domain has a line per address family ("0.0.0.0 d", ":: d").
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (std::string_view line : s->inside) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view domain = line.substr(space + 1);
    if (domain.empty() || !seen.insert(domain).second) continue;
    out.emplace_back(domain);
  }
  return out;
}

FoundBlock find_block(std::string_view hosts_text) {
  Result<std::vector<std::string>> domains = block_domains(hosts_text);
  if (!domains.ok()) return FoundBlock{{}, domains.error().message()};
  return FoundBlock{std::move(domains).value(), std::nullopt};
}

}  // namespace vt::hosts_block
