/*
 * Turns numbers and time phrases typed by a user into integers, handing back an Error instead of a
 * wrapped value when something does not fit. parse_duration trims the text, takes a multiplier
 * from its last byte and gives the remaining digits to parse_u64_decimal; parse_duration_ms scales
 * that result. parse_since takes a separate path with a signed count and subtracts it from a time
 * the caller supplies, so only now_unix_ms reads the clock. No state is kept between calls.
 */
#include "cli/durations.h"

#include <chrono>
#include <limits>

namespace vt::cli {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kDurationTooLarge = "duration too large";

// Decodes the code point that ends at byte `end` of `s` (well-formed UTF-8
// assumed, else the single last byte). Returns its first byte's index.
std::size_t last_char_start(std::string_view s, std::size_t end) {
  // `end` must be at least 1, or this wraps; trim_unicode calls it only for non-empty text. For
  // U+3000 (E3 80 80) with `end` 3, the index steps 2, 1, 0 over the continuation bytes.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

char32_t decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80 || s.size() == 1) return b0;
  // The masks strip the length bits from the lead byte, and each later byte adds six bits: C2 A0
  // gives 2, then 2 << 6 | 0x20 = 0xA0.
  char32_t cp = s.size() == 2 ? (b0 & 0x1F) : s.size() == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

std::size_t first_char_len(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so the caller never removes more
  // than is there.
  return len <= s.size() ? len : 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale, so multi-byte characters keep their bytes and the
    // length stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter `s`.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (text.empty()) return Error(kEmpty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A sign with no digits is a bad digit, not an empty text.
    if (text.empty()) return Error(kInvalidDigit);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error(kInvalidDigit);
    // Both steps are checked because either can overflow: 18446744073709551616 passes the
    // multiplication as ...610 and fails on adding 6. Digits are read left to right, so the first
    // problem met decides the error.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return Error(kTooLarge);
    }
  }
  return value;
}

Result<std::uint32_t> parse_u32_decimal(std::string_view text) {
  auto wide = parse_u64_decimal(text);
  if (!wide) return wide.error();
  // Numbers beyond 32 bits and beyond 64 bits end in the same error text.
  if (*wide > std::numeric_limits<std::uint32_t>::max()) return Error(kTooLarge);
  return static_cast<std::uint32_t>(*wide);
}

Result<std::int64_t> parse_i64_decimal(std::string_view text) {
  if (text.empty()) return Error(kEmpty);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return Error(kInvalidDigit);
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error(kInvalidDigit);
    const int digit = c - '0';
    // A negative number is built downwards by subtracting digits, since the magnitude of the
    // smallest int64 has no positive int64: -922337203685477580 * 10 - 8 just fits.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return Error(negative ? kTooSmall : kTooLarge);
    }
  }
  return value;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = first_char_len(text);
    if (!is_white_space(decode(text.substr(0, len)))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const std::size_t start = last_char_start(text, text.size());
    if (!is_white_space(decode(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

Result<std::uint64_t> parse_duration(std::string_view text) {
  std::string_view rest = trim_unicode(text);
  std::uint64_t multiplier = 60;
  // back() on an empty view is undefined, so an empty text takes the default branch and the
  // integer reader reports it.
  switch (rest.empty() ? '\0' : rest.back()) {
    case 's':
      multiplier = 1;
      rest.remove_suffix(1);
      break;
    case 'm':
      multiplier = 60;
      rest.remove_suffix(1);
      break;
    case 'h':
      multiplier = 3600;
      rest.remove_suffix(1);
      break;
    default:
      break;
  }
  // Nothing is trimmed between number and unit: "2 h" leaves "2 ", whose blank is refused as a
  // digit.
  auto number = parse_u64_decimal(rest);
  if (!number) {
    // The integer reader's words alone do not say what would have worked.
    return number.error().context("invalid duration '" + std::string(text) +
                                  "'; accepted forms: 45 (minutes), 45s, 45m, 2h");
  }
  std::uint64_t seconds = 0;
  if (__builtin_mul_overflow(*number, multiplier, &seconds)) return Error(kDurationTooLarge);
  return seconds;
}

Result<std::int64_t> parse_duration_ms(std::string_view text) {
  auto seconds = parse_duration(text);
  if (!seconds) return seconds.error();
  std::uint64_t ms = 0;
  // Two limits apply: 9223372036854776s gives 9223372036854776000 ms, which fits the unsigned
  // product but not the signed result.
  if (__builtin_mul_overflow(*seconds, std::uint64_t{1000}, &ms) ||
      ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Error(kDurationTooLarge);
  }
  return static_cast<std::int64_t>(ms);
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::int64_t> parse_since(std::string_view text, std::int64_t now_ms) {
  // Owns the bytes that `r` and `number` point into, so it has to live until the count is read.
  std::string lowered = ascii_lower(trim_unicode(text));
  std::string_view r = lowered;
  while (ends_with(r, " ago")) r.remove_suffix(4);
  // Removing " ago" can expose more blanks: "3 days   ago ago" shrinks to "3 days  " and needs
  // this second trim.
  r = trim_unicode(r);
  const std::string unrecognised =
      "unrecognised duration: " + std::string(r) + ". Try '7 days ago', '2h ago'";
  // Also guards the back() calls below, which need at least one byte.
  if (r.empty()) return Error(unrecognised);

  std::string_view number;
  std::int64_t unit_secs = 0;
  if (ends_with(r, " days")) {
    // The word units allow extra blanks before them ("7   days"), while the one-letter units below
    // do not.
    number = trim_unicode(r.substr(0, r.size() - 5));
    unit_secs = 86400;
  } else if (ends_with(r, " day")) {
    number = trim_unicode(r.substr(0, r.size() - 4));
    unit_secs = 86400;
  } else if (r.back() == 'm') {
    number = r.substr(0, r.size() - 1);
    unit_secs = 60;
  } else if (r.back() == 'h') {
    number = r.substr(0, r.size() - 1);
    unit_secs = 3600;
  } else {
    return Error(unrecognised);
  }
  // The count is signed, so "-1h" names a time one hour ahead of `now_ms`.
  auto count = parse_i64_decimal(number);
  if (!count) return count.error();

  // now_ms split into whole seconds and the millisecond part, both toward
  // minus infinity so that the millisecond part is never negative.
  std::int64_t now_secs = now_ms / 1000;
  std::int64_t now_millis = now_ms % 1000;
  // C++ division truncates toward zero: -1 ms splits into 0 s and -1 ms, which becomes -1 s and
  // 999 ms.
  if (now_millis < 0) {
    now_millis += 1000;
    now_secs -= 1;
  }
  std::int64_t back_secs = 0;
  std::int64_t since_secs = 0;
  std::int64_t since_ms = 0;
  // Every step is checked in turn. With `now_ms` 60999 and "1m", 60 - 60 = 0 s, and adding the
  // kept 999 ms gives 999.
  if (__builtin_mul_overflow(*count, unit_secs, &back_secs) ||
      __builtin_sub_overflow(now_secs, back_secs, &since_secs) ||
      __builtin_mul_overflow(since_secs, 1000, &since_ms) ||
      __builtin_add_overflow(since_ms, now_millis, &since_ms)) {
    return Error(kDurationTooLarge);
  }
  return since_ms;
}

}  // namespace vt::cli
