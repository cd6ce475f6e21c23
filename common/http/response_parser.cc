/*
 * Parses an HTTP/1.x response from pieces of any size, keeping no more body bytes than the
 * caller's cap. feed() loops over state_: it gathers a line in line_ or hands body bytes to
 * keep_body(), and the handlers check finished lines and choose the next state. The headers decide
 * whether the body ends by length, by chunks or with the connection. The caller feeds bytes until
 * the response is done, and calls finish() if the connection ends first. A failure is final: later
 * calls return the same text.
 */
#include "common/http/response_parser.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace vt::http {

namespace {

// Limits each chunk size line by itself, since feed() does not count these lines in header_bytes_.
constexpr std::size_t kMaxChunkLine = 4096;

bool is_tchar(char c) {
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // above 0x7f can have.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Field values and reason phrases: tab, space, visible ASCII and bytes
// above 0x7f; never a control character.
bool is_field_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal length; none when empty, not all digits or past 64 bits.
std::optional<uint64_t> parse_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, a next digit
    // 5 gives exactly the 64-bit maximum and passes; for 6 the limit drops to 1844674407370955160
    // and the number is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ResponseParser::ResponseParser(std::size_t max_body_bytes, Mode mode)
    : max_body_(max_body_bytes), mode_(mode) {}

Status ResponseParser::fail(std::string why) {
  state_ = State::kFailed;
  // Views into the old line are invalid from here on, so the line handlers return as soon as they
  // have called this.
  line_ = std::move(why);  // kept for every later call
  return Error(line_);
}

// Moves input into line_ up to the next '\n'. False means that all of `in` was used and the line
// is still open; the next call continues it. True leaves the line without its line end, and the
// caller must clear line_ before the next one. '\r' is dropped only once '\n' has arrived, so a
// "\r\n" split between two reads still works.
Result<bool> ResponseParser::take_line(std::string_view& in, std::size_t budget) {
  const std::size_t end = in.find('\n');
  const std::size_t take = end == std::string_view::npos ? in.size() : end;
  if (line_.size() + take > budget) {
    return fail(state_ == State::kChunkSize || state_ == State::kChunkDataEnd
                    ? "malformed response: chunk size line too long"
                    : "response headers larger than 64 KiB")
        .error();
  }
  line_.append(in.substr(0, take));
  if (end == std::string_view::npos) {
    in = {};
    return false;
  }
  in.remove_prefix(end + 1);
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

// Returns true once a byte had to be dropped, with the response then done. With a cap of 5 and
// "abc" kept, "defg" has room for "de" and ends truncated, while "de" alone fits exactly and
// returns false.
bool ResponseParser::keep_body(std::string_view bytes) {
  const std::size_t room = max_body_ - response_.body.size();
  if (bytes.size() > room) {
    response_.body.append(bytes.substr(0, room));
    response_.body_truncated = true;
    state_ = State::kDone;
    return true;
  }
  response_.body.append(bytes);
  return false;
}

Status ResponseParser::on_status_line() {
  const std::string_view line = line_;
  // "HTTP/1.1 200 OK": version, one space, three digits, then nothing or a
  // space and the reason phrase.
  const bool version_ok = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." &&
                          (line[7] == '0' || line[7] == '1') && line[8] == ' ';
  if (!version_ok) return fail("malformed response: not an HTTP/1.x status line");
  long status = 0;
  // "HTTP/1.1 200" is 12 characters long, so the length check above already covers positions 9 to
  // 11.
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return fail("malformed response: bad status code");
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || status > 599) return fail("malformed response: bad status code");
  if (line.size() > 12 &&
      (line[12] != ' ' || !std::all_of(line.begin() + 13, line.end(), is_field_char))) {
    return fail("malformed response: bad status line");
  }
  response_.status = status;
  // An interim response may have come before this one, and its length and coding must not carry
  // over to the final response.
  have_length_ = chunked_ = te_seen_ = false;
  remaining_ = 0;
  state_ = State::kHeaders;
  return ok_status();
}

Status ResponseParser::on_header_line() {
  const std::string_view line = line_;
  // front() needs a non-empty line; feed() handles empty ones itself.
  if (line.front() == ' ' || line.front() == '\t') {
    return fail("malformed response: folded header line");
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_tchar) ||
      !std::all_of(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1, line.end(),
                   is_field_char)) {
    return fail("malformed response: bad header line");
  }
  // A Content-Length among the trailers is checked for syntax only and must not reach remaining_.
  if (state_ == State::kTrailers) return ok_status();  // trailers carry nothing we use
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "content-length")) {
    // "5" or a repeated "5, 5"; any disagreement is an error.
    std::string_view rest = value;
    // For "5, 5" the first pass stores 5 and the second compares against it. have_length_ outlasts
    // this line, so a second Content-Length header must agree too.
    while (true) {
      const std::size_t comma = rest.find(',');
      const auto length = parse_length(trim(rest.substr(0, comma)));
      if (!length) return fail("malformed response: bad Content-Length");
      if (have_length_ && *length != remaining_) {
        return fail("malformed response: conflicting Content-Length");
      }
      have_length_ = true;
      remaining_ = *length;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  } else if (iequals(name, "transfer-encoding")) {
    te_seen_ = true;
    const std::size_t comma = value.rfind(',');
    // Only the last coding counts: "gzip, chunked" is chunked, "chunked, gzip" is not and runs
    // until the connection closes.
    chunked_ =
        iequals(trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
  }
  return ok_status();
}

Status ResponseParser::on_headers_end() {
  const long status = response_.status;
  if (status >= 100 && status <= 199) {
    // An interim response; the final one follows.
    if (status == 101) return fail("malformed response: unexpected 101 Switching Protocols");
    state_ = State::kStatusLine;
    return ok_status();
  }
  head_done_ = true;
  const bool success = status >= 200 && status <= 299;
  // These end with the headers whatever length they declare. In kConnect mode that holds for every
  // final status, so bytes that follow are counted in extra_bytes_ and not kept as body.
  if (mode_ == Mode::kConnect || (mode_ == Mode::kSuccessWithoutBody && success) || status == 204 ||
      status == 304) {
    state_ = State::kDone;
    return ok_status();
  }
  // Transfer-Encoding is tested first, so it overrides a Content-Length sent along with it.
  if (chunked_) {
    state_ = State::kChunkSize;
  } else if (te_seen_ || !have_length_) {
    // Another transfer coding, or no length at all: the body runs to the
    // end of the connection.
    state_ = State::kBodyUntilClose;
  } else if (remaining_ == 0) {
    state_ = State::kDone;
  } else {
    state_ = State::kBodyLength;
  }
  return ok_status();
}

Status ResponseParser::on_chunk_size_line() {
  const std::string_view line = line_;
  uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
    // Checks that the top four bits are free before the shift. "1a;x=y" gives 26 with the
    // extension ignored; a 1 followed by sixteen zeros is refused at its last digit.
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
      return fail("malformed response: chunk size too large");
    }
    size = (size << 4) | static_cast<uint64_t>(hex_value(line[i]));
  }
  if (i == 0) return fail("malformed response: bad chunk size");
  const std::string_view rest = trim(line.substr(i));
  if (!rest.empty() &&
      (rest.front() != ';' || !std::all_of(rest.begin(), rest.end(), is_field_char))) {
    return fail("malformed response: bad chunk size");
  }
  // Zero is tested before the cap, so a body that fills the cap exactly and then ends is not
  // marked truncated.
  if (size == 0) {
    state_ = State::kTrailers;
  } else if (response_.body.size() >= max_body_) {
    // More body past the cap: stop here.
    response_.body_truncated = true;
    state_ = State::kDone;
  } else {
    remaining_ = size;
    state_ = State::kChunkData;
  }
  return ok_status();
}

Status ResponseParser::feed(std::string_view in) {
  while (!in.empty()) {
    switch (state_) {
      case State::kFailed:
        return Error(line_);
      case State::kDone:
        extra_bytes_ += in.size();
        return ok_status();
      case State::kStatusLine:
      case State::kHeaders:
      case State::kTrailers: {
        auto complete = take_line(in, kMaxHeaderBytes - header_bytes_);
        if (!complete.ok()) return complete.error();
        if (!*complete) return ok_status();
        header_bytes_ += line_.size() + 1;
        Status s = ok_status();
        if (state_ == State::kStatusLine) {
          s = on_status_line();
        } else if (!line_.empty()) {
          s = on_header_line();
        } else if (state_ == State::kTrailers) {
          state_ = State::kDone;
        } else {
          s = on_headers_end();
        }
        if (!s.ok()) return s;
        // Cleared only after success, because on failure line_ holds the error text.
        line_.clear();
        break;
      }
      case State::kChunkSize: {
        auto complete = take_line(in, kMaxChunkLine);
        if (!complete.ok()) return complete.error();
        if (!*complete) return ok_status();
        if (Status s = on_chunk_size_line(); !s.ok()) return s;
        line_.clear();
        break;
      }
      case State::kChunkDataEnd: {
        auto complete = take_line(in, kMaxChunkLine);
        if (!complete.ok()) return complete.error();
        if (!*complete) return ok_status();
        // Only a line end may follow the chunk's data. line_ is empty after this check, so it
        // needs no clearing.
        if (!line_.empty()) return fail("malformed response: chunk longer than its size");
        state_ = State::kChunkSize;
        break;
      }
      case State::kBodyLength:
      case State::kChunkData: {
        // The minimum is taken in 64 bits, so a length larger than size_t is not cut before the
        // comparison.
        const std::size_t n = static_cast<std::size_t>(
            std::min<uint64_t>(remaining_, static_cast<uint64_t>(in.size())));
        if (keep_body(in.substr(0, n))) {
          extra_bytes_ += in.size() - n;
          return ok_status();
        }
        remaining_ -= n;
        in.remove_prefix(n);
        if (remaining_ == 0) {
          // A body with a length is complete here, but a chunk still has its closing line end to
          // come.
          state_ = state_ == State::kBodyLength ? State::kDone : State::kChunkDataEnd;
        } else if (response_.body.size() >= max_body_) {
          // The peer said more follows, and none of it would be kept.
          response_.body_truncated = true;
          // Stopping now spares the caller a wait for bytes that would be dropped. `in` is used up
          // at this point, so there are no extra bytes to count.
          state_ = State::kDone;
        }
        break;
      }
      case State::kBodyUntilClose:
        if (keep_body(in)) return ok_status();
        in = {};
        break;
    }
  }
  // kFailed is seen here only when feed() gets empty input after an earlier failure, since the
  // loop did not run.
  return state_ == State::kFailed ? Status(Error(line_)) : ok_status();
}

Status ResponseParser::finish() {
  switch (state_) {
    case State::kDone:
      return ok_status();
    case State::kFailed:
      return Error(line_);
    case State::kBodyUntilClose:
      // Without a declared length, the close is the regular end of the body.
      state_ = State::kDone;
      return ok_status();
    case State::kStatusLine:
      // Tells a silent close from a partial one: after an interim response header_bytes_ is no
      // longer zero, and a started status line is in line_.
      if (header_bytes_ == 0 && line_.empty()) {
        return fail("the server closed the connection without a response");
      }
      [[fallthrough]];
    default:
      return fail("the connection closed before the end of the response");
  }
}

}  // namespace vt::http
