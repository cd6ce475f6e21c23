#include "platform/process/process_names.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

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

std::vector<UChar32> to_code_points(std::string_view utf8) {
  std::vector<UChar32> cps;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    cps.push_back(c < 0 ? 0xFFFD : c);
  }
  return cps;
}

std::string to_utf8(const std::vector<UChar32>& cps, size_t begin, size_t end) {
  std::string out;
  for (size_t k = begin; k < end; ++k) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, cps[k], err);
    if (err) {
      out += kReplacement;
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
  }
  return out;
}

// Unicode White_Space trimmed at both ends.
std::string_view trim_unicode(std::string_view text, std::string& storage) {
  std::vector<UChar32> cps = to_code_points(text);
  size_t b = 0, e = cps.size();
  while (b < e && u_isUWhiteSpace(cps[b])) ++b;
  while (e > b && u_isUWhiteSpace(cps[e - 1])) --e;
  storage = to_utf8(cps, b, e);
  return storage;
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

std::string unicode_lower(std::string_view utf8) {
  if (utf8.empty()) return {};
  // To UTF-16, lower-case in the root locale (full mapping, final sigma),
  // back to UTF-8.
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len16, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<size_t>(len16) + 1);
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &len16, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);

  std::vector<UChar> lower(static_cast<size_t>(len16) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(),
                                   len16, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16,
                             "", &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);

  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
  std::string out(static_cast<size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, &len8, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  return out;
}

std::unordered_set<std::string> collect_running_names(std::string_view ps_output) {
  const std::string text = utf8_lossy(ps_output);
  std::unordered_set<std::string> names;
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
    std::string trimmed_storage;
    std::string_view trimmed = trim_unicode(line, trimmed_storage);
    std::string_view name = trimmed;
    std::string_view component;
    if (last_path_component(trimmed, component)) name = component;
    names.insert(unicode_lower(name));
  }
  return names;
}

}  // namespace vt::process
