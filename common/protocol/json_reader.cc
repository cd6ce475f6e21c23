/*
 * Parses JSON by recursive descent in one forward pass over the input. Reader::read_value looks at
 * the next byte and hands over to the reader for that kind, and arrays and objects call back into
 * it with one level less of nesting. A reader that meets bad input records the text and position
 * through fail or fail_at_next and returns false, which its callers pass straight up, so the first
 * error is the one kept. read_value stops right after the value, so a whole document also needs
 * expect_end. The finished Value tree can then be named for messages with describe or converted
 * with to_nlohmann.
 */
#include "common/protocol/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/protocol/utf8_scan.h"

namespace vt::json {
namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Appends one code point in one to four bytes: 0xE9 takes the two-byte branch and becomes C3 A9.
// Surrogates are not checked here; read_string has already combined or refused them.
void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shortest text that reads back to the same double, with ".0" added when it would look like an
// integer: 1 becomes "1.0", while 1.5 and 1e+300 stay as they are.
std::string format_real(double d) {
  if (!std::isfinite(d)) return d > 0 ? "inf" : (d < 0 ? "-inf" : "NaN");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Debug form of a text: quoted, with escapes for quote, backslash and
// control characters.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static const char* hex = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// The decimal exponent of the first non-zero digit of a number's digits
// ("123.4e5" -> 7, "0.001" -> -3, "1e-400" -> -400); 0 when every digit is
// zero. The written exponent is saturated, so any length of input is safe.
int64_t leading_exponent(std::string_view lit) {
  constexpr int64_t kCap = 1'000'000'000;
  const size_t e = lit.find_first_of("eE");
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    const bool negative = i < lit.size() && lit[i] == '-';
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) ++i;
    // Capping after every digit keeps the next multiplication by ten far inside int64_t, however
    // many digits follow.
    for (; i < lit.size(); ++i) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), kCap);
    if (negative) exp = -exp;
  }
  const std::string_view digits = lit.substr(0, e);
  const size_t dot = digits.find('.');
  const std::string_view whole = digits.substr(0, dot);
  const size_t first = whole.find_first_not_of('0');
  // A non-zero digit before the point counts the whole digits after it: "123.4e5" gives 5 + (3 - 0
  // - 1) = 7.
  if (first != std::string_view::npos) return exp + static_cast<int64_t>(whole.size() - first - 1);
  if (dot == std::string_view::npos) return 0;
  const size_t f = digits.substr(dot + 1).find_first_not_of('0');
  if (f == std::string_view::npos) return 0;
  // Here the first non-zero digit lies behind the point: in "0.001" it has index 2 in the
  // fraction, which gives 0 - 3 = -3.
  return exp - static_cast<int64_t>(f + 1);
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kNumber:
      if (v.integer && v.fits_u64) {
        // The sign is left out for a zero magnitude, so -0 is named "integer `0`".
        return "integer `" + std::string(v.negative && v.magnitude != 0 ? "-" : "") +
               std::to_string(v.magnitude) + "`";
      }
      return "floating point `" + format_real(v.real) + "`";
    case Value::Kind::kString:
      return "string " + debug_quoted(v.text);
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "value";
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.boolean;
    case Value::Kind::kNumber:
      if (v.integer && v.fits_u64) {
        if (!v.negative) return v.magnitude;
        // The negative side reaches one further than INT64_MAX. For a magnitude of 2^63 the
        // unsigned subtraction wraps to the bit pattern of INT64_MIN, and no signed negation can
        // overflow. Larger negative magnitudes fall through to the double.
        if (v.magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
          return static_cast<int64_t>(0 - v.magnitude);
        }
      }
      return v.real;
    case Value::Kind::kString:
      return v.text;
    case Value::Kind::kArray: {
      auto arr = nlohmann::json::array();
      for (const auto& item : v.items) arr.push_back(to_nlohmann(item));
      return arr;
    }
    case Value::Kind::kObject: {
      auto obj = nlohmann::json::object();
      // Assignment through the key makes a repeated member overwrite the earlier one.
      for (const auto& [key, item] : v.members) obj[key] = to_nlohmann(item);
      return obj;
    }
  }
  return nullptr;
}

void Reader::skip_whitespace() {
  while (!at_end()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::fail_at(size_t consumed, std::string_view message) {
  if (consumed > in_.size()) consumed = in_.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(consumed - line_start));
  return false;
}

bool Reader::fail(std::string_view message) {
  return fail_at(pos_, message);
}

bool Reader::fail_at_next(std::string_view message) {
  return fail_at(pos_ + 1, message);
}

bool Reader::expect_end() {
  skip_whitespace();
  if (!at_end()) return fail_at_next("trailing characters");
  return true;
}

// `depth` is spent only by arrays and objects, so a scalar is still accepted at 0. With a depth of
// 1, "[1]" reads but "[[1]]" is refused at the second bracket. This bound also limits the
// recursion on the stack. `out` should be a fresh Value, since the container readers append to it
// without clearing.
bool Reader::read_value(Value* out, int depth) {
  skip_whitespace();
  const int c = peek();
  switch (c) {
    case -1:
      return fail("EOF while parsing a value");
    case 'n':
      return read_literal("null", out);
    case 't':
      return read_literal("true", out);
    case 'f':
      return read_literal("false", out);
    case '"':
      out->kind = Value::Kind::kString;
      return read_string(&out->text);
    case '[':
      if (depth <= 0) return fail_at_next("recursion limit exceeded");
      return read_array(out, depth - 1);
    case '{':
      if (depth <= 0) return fail_at_next("recursion limit exceeded");
      return read_object(out, depth - 1);
    default:
      if (c == '-' || is_digit(c)) return read_number(out);
      return fail_at_next("expected value");
  }
}

// Compares byte by byte so that input ending early ("tru") is told apart from a wrong letter
// ("trux"), and the position is that of the first mismatch. What follows the word is left for the
// caller to judge.
bool Reader::read_literal(std::string_view word, Value* out) {
  for (char expected : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (in_[pos_] != expected) return fail_at_next("expected ident");
    ++pos_;
  }
  if (word == "null") {
    out->kind = Value::Kind::kNull;
  } else {
    out->kind = Value::Kind::kBool;
    out->boolean = word == "true";
  }
  return true;
}

// Walks the JSON grammar by hand first and converts afterwards, so from_chars sees only text whose
// form is already checked. Failures may leave `out` partly filled.
bool Reader::read_number(Value* out) {
  const size_t start = pos_;
  out->kind = Value::Kind::kNumber;
  out->negative = peek() == '-';
  if (out->negative) ++pos_;
  if (at_end()) return fail("EOF while parsing a value");
  if (!is_digit(peek())) return fail_at_next("invalid number");
  const size_t int_start = pos_;
  // A leading zero ends the integer part. For "01" the value 0 is read and the 1 is left behind,
  // where expect_end or the enclosing array or object rejects it.
  if (peek() == '0') {
    ++pos_;
  } else {
    while (is_digit(peek())) ++pos_;
  }
  const size_t int_end = pos_;
  bool fraction = false;
  if (peek() == '.') {
    fraction = true;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) return fail_at_next("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    fraction = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) return fail_at_next("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  out->integer = !fraction;
  if (out->integer) {
    uint64_t m = 0;
    // Parsing starts after the minus sign, since the sign is kept separately in `negative`. For
    // 18446744073709551616, one more than the largest uint64_t, fits_u64 is false and the value
    // lives on only in `real`.
    auto res = std::from_chars(in_.data() + int_start, in_.data() + int_end, m);
    out->fits_u64 = res.ec == std::errc() && res.ptr == in_.data() + int_end;
    out->magnitude = out->fits_u64 ? m : 0;
  }
  double d = 0;
  auto res = std::from_chars(in_.data() + start, in_.data() + pos_, d);
  // from_chars gives the same error code for too large and too small, so the decimal exponent
  // decides: 1e400 yields 400 and is refused, 1e-400 yields -400 and is accepted.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow to infinity is "number out of range"; underflow is just 0.
    if (leading_exponent(in_.substr(int_start, pos_ - int_start)) > 0) {
      return fail("number out of range");
    }
    d = 0.0;
  }
  out->real = d;
  return true;
}

// Reads exactly four hex digits of either case, leaving the position after them; `out` is written
// only on success.
bool Reader::read_hex4(uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = in_[pos_];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fail_at_next("invalid escape");
    }
    v = (v << 4) | digit;
    ++pos_;
  }
  *out = v;
  return true;
}

// Unescapes into `out`, which is emptied first and may hold a partial text after a failure. Plain
// text is copied one UTF-8 sequence at a time, so a malformed sequence is caught at its first
// byte.
bool Reader::read_string(std::string* out) {
  ++pos_;  // opening quote
  out->clear();
  while (true) {
    if (at_end()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      // The escape letter is consumed here, which is why the default case below uses fail and not
      // fail_at_next: the reported column already includes it.
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
              if (at_end() || (in_[pos_] == '\\' && pos_ + 1 >= in_.size())) {
                return fail("EOF while parsing a string");
              }
              return fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            uint32_t low;
            if (!read_hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(cp, out);
          break;
        }
        default:
          return fail("invalid escape");
      }
      continue;
    }
    // A length of 0 marks a malformed sequence; otherwise the bytes are copied unchanged.
    const size_t len = utf8_sequence_length(in_.substr(pos_));
    if (len == 0) return fail_at_next("invalid unicode code point");
    out->append(in_.substr(pos_, len));
    pos_ += len;
  }
}

// `depth` is what remains for the elements, already reduced by read_value. The empty array is
// handled before the loop, so inside it an element is required.
bool Reader::read_array(Value* out, int depth) {
  ++pos_;  // '['
  out->kind = Value::Kind::kArray;
  skip_whitespace();
  if (peek() == ']') {
    ++pos_;
    return true;
  }
  while (true) {
    Value item;
    if (!read_value(&item, depth)) return false;
    out->items.push_back(std::move(item));
    skip_whitespace();
    const int c = peek();
    if (c == ',') {
      ++pos_;
      skip_whitespace();
      // Checked here because read_value would otherwise report the bracket as "expected value".
      if (peek() == ']') return fail_at_next("trailing comma");
      continue;
    }
    if (c == ']') {
      ++pos_;
      return true;
    }
    if (c == -1) return fail("EOF while parsing a list");
    return fail_at_next("expected `,` or `]`");
  }
}

// Members are appended as they come without looking for repeats, so a caller that forbids or
// merges duplicate keys has to do so itself.
bool Reader::read_object(Value* out, int depth) {
  ++pos_;  // '{'
  out->kind = Value::Kind::kObject;
  skip_whitespace();
  if (peek() == '}') {
    ++pos_;
    return true;
  }
  while (true) {
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '"') return fail_at_next("key must be a string");
    std::string key;
    if (!read_string(&key)) return false;
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail_at_next("expected `:`");
    ++pos_;
    Value item;
    if (!read_value(&item, depth)) return false;
    // The member is stored only once its value has been read in full; key and value are moved,
    // which avoids copying nested trees.
    out->members.push_back(Member{std::move(key), std::move(item)});
    skip_whitespace();
    const int c = peek();
    if (c == ',') {
      ++pos_;
      skip_whitespace();
      if (peek() == '}') return fail_at_next("trailing comma");
      continue;
    }
    if (c == '}') {
      ++pos_;
      return true;
    }
    if (c == -1) return fail("EOF while parsing an object");
    return fail_at_next("expected `,` or `}`");
  }
}

}  // namespace vt::json
