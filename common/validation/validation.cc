/*
 * Normalises and vets domain names, and recognises process names too common to act on. Both entry
 * points first trim Unicode white space through the UTF-8 decoder, then lower-case a private copy,
 * since the tables hold lower-case text and are compared exactly. Domains then pass length, label,
 * dot, address and reject-list checks in a fixed order that decides which error is reported. There
 * is no mutable shared state.
 */
#include "common/validation/validation.h"

#include <array>
#include <cstdint>
#include <optional>

#include "common/utf8.h"

namespace vt {
namespace {

// Takes a decoded code point, not a byte: 0x85 and 0xA0 count when they come from a two-byte
// sequence, while such a byte alone is malformed.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character ending at `end` (exclusive), or 0.
size_t white_space_before(std::string_view text, size_t end) {
  // A character is at most 4 bytes; try each possible start.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    auto decoded = decode_utf8_at(text, end - len);
    // The decoded length must reach exactly to the end. For U+3000 (E3 80 80) the starts 1 and 2
    // bytes back hit continuation bytes and fail, and 3 back matches. For "a" and a stray 80, the
    // start 2 back decodes only "a", so it does not count.
    if (decoded && decoded->second == len) return is_white_space(decoded->first) ? len : 0;
  }
  return 0;
}

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Four dot-separated decimal numbers 0..255, no leading zeros, no signs.
bool is_ipv4_literal(std::string_view s) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = s.find('.', pos);
    std::string_view part = s.substr(pos, dot == std::string_view::npos ? s.npos : dot - pos);
    // At most three digits also bounds the value at 999, so the sum below cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// The multicast-DNS pseudo top-level domain: only names below it match.
constexpr std::string_view kRejectedSuffixOnly = "local";
// Domains rejected themselves and with every name below them: the operating
// system vendor's web, cloud-service and DNS/content-delivery domains, and
// our own web domain.
constexpr std::array<std::string_view, 4> kRejectedDomains = {"apple.com", "icloud.com",
                                                              "aaplimg.com", "vellumtide.com"};

bool ends_with_label(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

bool on_reject_list(std::string_view name) {
  if (ends_with_label(name, kRejectedSuffixOnly)) return true;
  for (std::string_view d : kRejectedDomains) {
    if (name == d || ends_with_label(name, d)) return true;
  }
  return false;
}

// Entries must be lower-case, because the name is lowered before the comparison.
constexpr std::array<std::string_view, 17> kGenericProcesses = {
    "sh",       "su",          "zsh",         "ksh",          "ssh",           "mds",
    "bash",     "fish",        "sudo",        "dock",         "finder",        "launchd",
    "mdworker", "kernel_task", "loginwindow", "windowserver", "systemuiserver"};

}  // namespace

// The result is a view into the input, so it is valid only as long as that text is. Text of
// nothing but white space leaves an empty rest, and the second loop does not run.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_utf8_at(text, begin);
    if (!decoded || !is_white_space(decoded->first)) break;
    begin += decoded->second;
  }
  std::string_view rest = text.substr(begin);
  size_t end = rest.size();
  while (end > 0) {
    size_t len = white_space_before(rest.substr(0, end), end);
    if (len == 0) break;
    end -= len;
  }
  return rest.substr(0, end);
}

Result<std::string> validate_domain(std::string_view input) {
  std::string_view trimmed = trim_unicode_whitespace(input);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  // White space goes before the full stops, so " Example.COM.. " becomes "example.com", and input
  // of dots alone counts as empty.
  if (trimmed.empty()) return Error("domain is empty");

  std::string domain(trimmed);
  lower_ascii(domain);
  if (domain.size() > 253) return Error("domain exceeds 253 chars");

  size_t pos = 0;
  while (true) {
    size_t dot = domain.find('.', pos);
    std::string_view label(domain);
    label = label.substr(pos, dot == std::string::npos ? std::string_view::npos : dot - pos);
    // A leading dot or two dots in a row yield an empty label and fail here.
    if (label.empty() || label.size() > 63) return Error("invalid label in domain");
    if (label.front() == '-' || label.back() == '-') {
      return Error("label may not start or end with '-'");
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return Error("label contains invalid character");
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }

  if (domain.find('.') == std::string::npos) return Error("domain must contain a dot");
  if (is_ipv4_literal(domain)) return Error("IP literals are not allowed");
  if (on_reject_list(domain)) return Error("'" + domain + "' is on the reject list");
  return domain;
}

bool is_generic_process(std::string_view name) {
  std::string trimmed(trim_unicode_whitespace(name));
  if (trimmed.empty()) return false;
  lower_ascii(trimmed);
  for (std::string_view generic : kGenericProcesses) {
    if (trimmed == generic) return true;
  }
  return false;
}

}  // namespace vt
