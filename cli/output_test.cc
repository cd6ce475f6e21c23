/*
 * Compares the output helpers with exact strings, including malformed UTF-8, extreme times and
 * replies with missing fields. Several tests depend on process-wide state and set it themselves:
 * the LocalTime fixture fixes the time zone, the path test changes HOME, and capture swaps the
 * buffers of std::cout and std::cerr around one print_response call.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

#include "common/protocol/messages.h"

namespace vt::cli {
namespace {

TEST(CleanText, ReplacesEveryControlCharacterAndBrokenSequence) {
  const std::string r = "\uFFFD";
  EXPECT_EQ(clean_text("Anna\u2019s iPhone"), "Anna\u2019s iPhone");
  // Only the escape byte is replaced; the rest of the sequence stays as ordinary text.
  EXPECT_EQ(clean_text("a\x1b[2Jb"), "a" + r + "[2Jb");
  EXPECT_EQ(clean_text("a\rb\nc\td"), "a" + r + "b" + r + "c" + r + "d");
  // The explicit length keeps the NUL inside the string; a bare literal would end at it.
  EXPECT_EQ(clean_text(std::string("a\0b", 3)), "a" + r + "b");
  EXPECT_EQ(clean_text("\x7f"), r);
  EXPECT_EQ(clean_text("\u009b31m"), r + "31m");  // C1 CSI
  EXPECT_EQ(clean_text("\xff\xfe"), r + r);
  EXPECT_EQ(clean_text("\xe2\x80"), r + r);          // truncated sequence
  EXPECT_EQ(clean_text("\xc0\xaf"), r + r);          // overlong "/"
  EXPECT_EQ(clean_text("\xed\xa0\x80"), r + r + r);  // surrogate
  EXPECT_EQ(clean_lines("one\ntwo\x1b"), "one\ntwo" + r);
}

TEST(Cells, PadAndCutCountCharactersNotBytes) {
  // Six characters in eight bytes: padding by bytes to width 8 would add nothing, whereas the next
  // check expects two blanks.
  EXPECT_EQ(char_count("Anna\u2019s"), 6u);
  EXPECT_EQ(pad_right("Anna\u2019s", 8), "Anna\u2019s  ");
  EXPECT_EQ(pad_right("\u6771\u4eac", 3), "\u6771\u4eac ");
  EXPECT_EQ(pad_right("longer than", 4), "longer than");
  // Nine two-byte characters: the cut keeps 8 characters, which is 16 bytes.
  EXPECT_EQ(cut_chars("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 8),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(cut_chars("abc", 8), "abc");
  EXPECT_EQ(cut_chars("0123456789", 8), "01234567");
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so tzset applies the change.
    tzset();
  }
};

TEST_F(LocalTime, FormatsOrFallsBackToTheNumber) {
  EXPECT_EQ(format_local_datetime(1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(format_local_hm(1700000000), "22:13");
  EXPECT_EQ(format_local_datetime(0), "1970-01-01 00:00:00");
  // A negative time is a valid date before 1970, not an error.
  EXPECT_EQ(format_local_datetime(-1), "1969-12-31 23:59:59");
  // The year would overflow the int in std::tm, so the number itself comes back.
  EXPECT_EQ(format_local_datetime(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(format_local_hm(INT64_MIN), "-9223372036854775808");
}

TEST(Paths, BuiltFromHome) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved_home = saved ? saved : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(home_dir(), "/home/u");
  EXPECT_EQ(app_support_dir(), "/home/u/Library/Application Support/VellumTide");
  setenv("HOME", "/bad\xff", 1);
  EXPECT_EQ(home_dir(), "");
  unsetenv("HOME");
  // An unset HOME counts as empty, which leaves a relative path.
  EXPECT_EQ(app_support_dir(), "Library/Application Support/VellumTide");
  if (saved) setenv("HOME", saved_home.c_str(), 1);
}

struct Captured {
  int status;
  std::string out, err;
};

// Both buffers are put back before returning, since the string streams die with this function and
// the global streams would point into them.
Captured capture(const IpcResponse& response) {
  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  const int status = print_response(response);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {status, out.str(), err.str()};
}

TEST(PrintResponse, AcceptedRefusedAndSilent) {
  Captured ok = capture(IpcResponse::ok("session started"));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "session started\n");
  EXPECT_EQ(ok.err, "");

  // Success without a message prints nothing at all, not even a line feed.
  IpcResponse silent;
  silent.success = true;
  Captured quiet = capture(silent);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");

  Captured refused = capture(IpcResponse::error("session already active"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: session already active\n");

  // A default response counts as refused and has no error text, so the fallback wording appears.
  IpcResponse bare;
  Captured unknown = capture(bare);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: unknown error\n");

  // An escape sequence that would set the terminal title: both control bytes become U+FFFD and the
  // rest prints as plain text.
  Captured hostile = capture(IpcResponse::error("no\x1b]0;pwned\x07"));
  EXPECT_EQ(hostile.err, "error: no\uFFFD]0;pwned\uFFFD\n");
}

}  // namespace
}  // namespace vt::cli
