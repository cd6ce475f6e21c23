/*
 * Makes text fit to print, measures it by code point, formats times and paths, reports outcomes,
 * and watches standard output for write failures. clean, char_count and cut_chars walk the bytes
 * through utf8_sequence and step one byte where it returns 0, so they agree on what one character
 * is. CheckedStdout sits under std::cout and hands everything to stdio, keeping the first failure
 * in error_. It has to exist before the first output, and finish has to come after the last,
 * because that is where a stored failure changes the exit status.
 */
#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "common/protocol/messages.h"
#include "common/utf8.h"
#include "platform/fs/files.h"
#include "platform/service/agent_service.h"

namespace vt::cli {
namespace {

constexpr std::string_view kReplacement = "\uFFFD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one. Sets `cp` to the code point.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto decoded = decode_utf8_at(s, 0);
  if (!decoded) return 0;
  cp = decoded->first;
  return decoded->second;
}

bool is_control(char32_t cp) {
  // Tests the decoded code point, not single bytes: U+2019 is E2 80 99, and its last two bytes
  // would look like C1 controls on their own.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

std::string format_local(std::int64_t unix_secs, const char* format) {
  const auto t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  char buf[64];
  // Three failures lead to the plain number: a time_t too narrow for the value, a year that does
  // not fit the calendar fields, and a result longer than buf, for which strftime returns 0.
  if (static_cast<std::int64_t>(t) != unix_secs || localtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, format, &tm) == 0) {
    return std::to_string(unix_secs);
  }
  return buf;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return "";
  return value;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  return is_valid_utf8(text);
}

std::string clean_text(std::string_view text) {
  return clean(text, false);
}

std::string clean_lines(std::string_view text) {
  return clean(text, true);
}

std::string clean(std::string_view text, bool keep_line_feeds) {
  std::string out;
  // Only a starting size: a replaced byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(text, cp);
    // A malformed byte is skipped alone, so E2 80 gives two marks, while a well-formed control
    // such as U+009B (two bytes) is skipped whole and gives one.
    if (n == 0 || (is_control(cp) && !(keep_line_feeds && cp == '\n'))) {
      out += kReplacement;
      text.remove_prefix(n == 0 ? 1 : n);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(text, cp);
    text.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = char_count(text);
  // The comparison must come first: width - count is unsigned and would wrap to a huge fill for
  // longer text.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < max_chars && bytes < text.size(); ++i) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(text.substr(bytes), cp);
    // A malformed byte uses up one of max_chars, as it does in char_count, and a well-formed
    // sequence is never split.
    bytes += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, bytes));
}

std::string format_local_datetime(std::int64_t unix_secs) {
  return format_local(unix_secs, "%Y-%m-%d %H:%M:%S");
}

std::string format_local_hm(std::int64_t unix_secs) {
  return format_local(unix_secs, "%H:%M");
}

bool helper_installed() {
  return service::agent_service()->helper_registered();
}

std::string home_dir() {
  return env_text("HOME");
}

std::string app_support_dir() {
  return fs::join(home_dir(), "Library/Application Support/VellumTide");
}

int print_response(const IpcResponse& response) {
  if (response.success) {
    // clean_text also replaces line feeds, so a reply takes exactly one line.
    if (response.message) std::cout << clean_text(*response.message) << '\n';
    return 0;
  }
  // Flushed first so that earlier output comes before the error when both streams go to the same
  // place.
  std::cout.flush();
  // One write per line: tools sharing a standard error must not interleave.
  std::cerr << "error: " + clean_text(response.error_text.value_or("unknown error")) + '\n';
  return 1;
}

int report_error(const Error& error) {
  std::cout.flush();
  std::cerr << "Error: " + clean_lines(error.report()) + '\n';
  std::cerr.flush();
  return 1;
}

// rdbuf installs this buffer and returns the old one. Nothing is written here, since error_ is set
// to 0 only after previous_.
CheckedStdout::CheckedStdout() : previous_(std::cout.rdbuf(this)) {}

CheckedStdout::~CheckedStdout() {
  // std::cout outlives this object and would otherwise keep a pointer to a destroyed buffer.
  std::cout.rdbuf(previous_);
}

bool CheckedStdout::put(const char* s, std::size_t n) {
  // After one failure nothing more is written, which keeps error_ at the first cause.
  if (error_ != 0) return false;
  errno = 0;
  if (std::fwrite(s, 1, n, stdout) == n) return true;
  // fwrite may fail without setting errno; EIO then keeps error_ nonzero, as 0 means no failure.
  error_ = errno != 0 ? errno : EIO;
  return false;
}

// No put area is ever set, so single characters arrive here and longer runs in xsputn; the
// buffering is left to stdio. An eof argument carries no character and succeeds without writing.
CheckedStdout::int_type CheckedStdout::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return put(&ch, 1) ? c : traits_type::eof();
}

std::streamsize CheckedStdout::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  // All or nothing: a short write is reported as 0, even if stdio took part of it.
  return put(s, static_cast<std::size_t>(n)) ? n : 0;
}

int CheckedStdout::sync() {
  if (error_ != 0) return -1;
  errno = 0;
  // fwrite may only have filled stdio's buffer, so a full disk can first show up here.
  if (std::fflush(stdout) == 0) return 0;
  error_ = errno != 0 ? errno : EIO;
  return -1;
}

int CheckedStdout::finish(int status) {
  std::cout.flush();
  // Called directly as well, because flush may not reach the buffer once std::cout is in a failed
  // state.
  sync();
  if (error_ == 0) return status;
  if (error_ == EPIPE) return 1;
  report_error(
      Error(std::generic_category().message(error_)).context("writing standard output failed"));
  return 1;
}

}  // namespace vt::cli
