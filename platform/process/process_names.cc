#include "platform/process/process_names.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace vt::process {
namespace {

// Number of continuation bytes a lead byte announces and the range the first
// continuation byte must fall in (so overlong forms and surrogates count as
// invalid at the earliest byte, as the "maximal subpart" rule wants).
struct Lead {
  int extra;
  uint8_t lo;
  uint8_t hi;
};

bool lead_info(uint8_t b, Lead& out) {
  if (b >= 0xC2 && b <= 0xDF)
    out = {1, 0x80, 0xBF};
  else if (b == 0xE0)
    out = {2, 0xA0, 0xBF};
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
    out = {2, 0x80, 0xBF};
  else if (b == 0xED)
    out = {2, 0x80, 0x9F};
  else if (b == 0xF0)
    out = {3, 0x90, 0xBF};
  else if (b >= 0xF1 && b <= 0xF3)
    out = {3, 0x80, 0xBF};
  else if (b == 0xF4)
    out = {3, 0x80, 0x8F};
  else
    return false;
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ASCII part of Unicode's White_Space: tab, line feed, vertical tab,
// form feed, carriage return and space (not the separators 0x1C-0x1F).
bool is_ascii_white_space(unsigned char c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

// Whether the code point at `text[pos, end)` is white space; its length.
// Bytes that are not UTF-8 count as a character that is not.
struct EdgeChar {
  bool white = false;
  size_t len = 1;
};

Result<EdgeChar> edge_char(std::string_view text, size_t pos, IcuSource icu) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return EdgeChar{is_ascii_white_space(b), 1};
  const auto decoded = decode_utf8_at(text, pos);
  if (!decoded) return EdgeChar{false, 1};
  const Result<IcuLibrary>& lib = icu();
  if (!lib.ok()) return lib.error();
  return EdgeChar{lib->is_white_space(decoded->first), decoded->second};
}

// The last normal component of a "/"-separated path, or none.
bool last_path_component(std::string_view path, std::string_view& out) {
  std::string_view last;
  bool have = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      last = part;
      have = true;
    }
    pos = slash + 1;
  }
  if (!have || last == "..") return false;
  out = last;
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    Lead lead;
    if (!lead_info(b, lead)) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a broken sequence is replaced
    // by one U+FFFD for the bytes consumed so far.
    size_t j = i + 1;
    int got = 0;
    bool complete = true;
    while (got < lead.extra) {
      if (j >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<uint8_t>(bytes[j]);
      const uint8_t lo = got == 0 ? lead.lo : 0x80;
      const uint8_t hi = got == 0 ? lead.hi : 0xBF;
      if (c < lo || c > hi) {
        complete = false;
        break;
      }
      ++j;
      ++got;
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

Result<std::string> unicode_lower(std::string_view utf8, IcuSource icu) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const Result<IcuLibrary>& lib = icu();
  if (!lib.ok()) return lib.error();
  return lib->lower(utf8);
}

Result<std::string_view> trim_unicode_white_space(std::string_view utf8, IcuSource icu) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    auto c = edge_char(utf8, begin, icu);
    if (!c.ok()) return c.error();
    if (!c->white) break;
    begin += c->len;
  }
  size_t end = utf8.size();
  while (end > begin) {
    // Back over at most three continuation bytes to the start of the last
    // character; a sequence that does not end exactly at `end` is no
    // character and stops the trim.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto c = edge_char(utf8.substr(0, end), start, icu);
    if (!c.ok()) return c.error();
    if (!c->white || start + c->len != end) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

RunningNames collect_running_names(std::string_view ps_output, IcuSource icu) {
  const std::string text = utf8_lossy(ps_output);
  RunningNames out;
  auto unicode_failed = [&](const Error& e) {
    if (out.unicode.ok()) out.unicode = e;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest = rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::string_view trimmed = line;
    if (auto t = trim_unicode_white_space(line, icu); t.ok()) {
      trimmed = *t;
    } else {
      unicode_failed(t.error());
    }
    std::string_view name = trimmed;
    std::string_view component;
    if (last_path_component(trimmed, component)) name = component;
    auto lowered = unicode_lower(name, icu);
    if (lowered.ok()) {
      out.names.insert(std::move(*lowered));
    } else {
      unicode_failed(lowered.error());
      out.names.emplace(name);
    }
  }
  return out;
}

bool name_is_listed(const std::unordered_set<std::string>& names, const std::string& name) {
  if (names.count(name) != 0) return true;
  return name.size() > kListedNameLimit && names.count(name.substr(0, kListedNameLimit)) != 0;
}

}  // namespace vt::process
