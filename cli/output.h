// Output helpers shared by every subcommand of the tool: marks, text that is
// safe to print, table cells, local times, well-known paths and the common
// error report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vt {
struct IpcResponse;
}  // namespace vt

namespace vt::cli {

inline constexpr std::string_view kVersion = "0.1.20";

// The marks keep their colour codes when piped, so what a script or a saved
// log captures is what the terminal shows.
inline constexpr std::string_view kTick = "\x1b[32m\u2713\x1b[0m";
inline constexpr std::string_view kCross = "\x1b[31m\u2717\x1b[0m";
inline constexpr std::string_view kDot = "\u00b7";

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Text that came from outside (names, domains, agent replies) with every
// control character (C0, DEL, C1) and every malformed UTF-8 sequence replaced
// by U+FFFD, so nothing printed can move the cursor or rewrite the terminal.
std::string clean_text(std::string_view text);
// The same, keeping line feeds (multi-line messages).
std::string clean_lines(std::string_view text);
std::string clean(std::string_view text, bool keep_line_feeds);

// Number of characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text);
// `text` left-aligned and filled with blanks up to `width` characters; longer
// text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);
// At most the first `max_chars` characters of `text`.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Local time of whole Unix seconds as "%Y-%m-%d %H:%M:%S" / "%H:%M"; the plain
// number when the instant has no calendar date.
std::string format_local_datetime(std::int64_t unix_secs);
std::string format_local_hm(std::int64_t unix_secs);

// The privileged helper is installed where the system's service manager runs
// it (see platform/service/): its LaunchDaemon plist on macOS, its system
// unit and the program it names on Linux.
bool helper_installed();

// HOME as text: empty when unset or not valid UTF-8.
std::string home_dir();
// HOME joined with "Library/Application Support/VellumTide".
std::string app_support_dir();

// The common printing of a reply. Accepted: its message (cleaned), if any,
// on standard output; returns 0. Refused: "error: " and its error text (or
// "unknown error") on standard error; returns 1, the exit status the command
// then ends with.
int print_response(const IpcResponse& response);

// Prints "Error: " and the error with its causes on standard error; returns
// the exit status 1.
int report_error(const Error& error);

// Standard output for the whole run of the tool, through stdio as before,
// remembering why the first write failed: stdio keeps only an error flag, and
// `export > file` on a full disk must not end with status 0.
class CheckedStdout : public std::streambuf {
 public:
  // Puts itself under std::cout; the destructor puts the old buffer back.
  CheckedStdout();
  ~CheckedStdout() override;
  CheckedStdout(const CheckedStdout&) = delete;
  CheckedStdout& operator=(const CheckedStdout&) = delete;

  // The exit status once everything is written: output that could not be
  // written turns `status` into 1, reported with the reason unless the
  // reader has simply gone away (a closed pipe).
  int finish(int status);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool put(const char* s, std::size_t n);
  std::streambuf* previous_;
  int error_ = 0;
};

}  // namespace vt::cli
