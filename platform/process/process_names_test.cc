/*
 * Tests the path from raw `ps` output to a set of lower-cased names, and the lookup in that set.
 * Tables give input and expected names as explicit UTF-8 bytes. Three ICU sources drive the code:
 * the real library, one that counts requests, and one that fails to load. Together they show that
 * ASCII text is handled without ICU, that other text agrees with Unicode rules, and that a missing
 * library leaves names usable with the reason recorded.
 */
#include "platform/process/process_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace vt::process {
namespace {

// Ordered sets compare directly with the expected values and print in a stable order when a check
// fails.
std::set<std::string> sorted(const std::unordered_set<std::string>& s) {
  return {s.begin(), s.end()};
}

// One row of the table: `expected` is a set, so neither the order of the lines nor repeats matter.
struct NamesCase {
  const char* label;
  std::string ps_output;
  std::set<std::string> expected;
};

TEST(CollectRunningNames, Table) {
  const NamesCase cases[] = {
      {"bare names", "claude\ncodex\n", {"claude", "codex"}},
      {"last line without line feed counts", "claude\ncodex", {"claude", "codex"}},
      {"crlf line ends", "claude\r\ncodex\r\n", {"claude", "codex"}},
      {"application path", "/Applications/Cursor.app/Contents/MacOS/Cursor\n", {"cursor"}},
      {"blanks and directories around the name", "   /usr/local/bin/codex  \t\n", {"codex"}},
      {"trailing separators and current-directory parts",
       "/opt/tools/devin/\n./bin/./claude/.\n",
       {"devin", "claude"}},
      {"duplicates collapse", "claude\n/usr/bin/claude\nCLAUDE\n", {"claude"}},
      {"empty and blank lines give the empty name", "\n   \nclaude\n", {"", "claude"}},
      {"root alone is kept whole", "/\n", {"/"}},
      {"parent-directory ending is kept whole", "/usr/..\n..\n", {"/usr/..", ".."}},
      {"current directory alone is kept whole", ".\n", {"."}},
      {"unicode white space trimmed",
       "\xE2\x80\x83"
       "claude"
       "\xC2\xA0\n",
       {"claude"}},
      {"full unicode lower-casing",
       "\xC3\x84RGER\n\xC4\xB0STANBUL\n",  // ÄRGER, İSTANBUL
       {"\xC3\xA4rger", "i\xCC\x87stanbul"}},
      {"word-final capital sigma",
       "\xCE\x9F\xCE\xA3\n",   // ΟΣ
       {"\xCE\xBF\xCF\x82"}},  // ος
      {"invalid utf-8 replaced",
       "cl\xFF"
       "aude\n",
       {"cl\xEF\xBF\xBD"
        "aude"}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    // Uses the default ICU source, so the rows with non-ASCII names need the system library to
    // load. A blank line trims to nothing and has no path component, which is how the empty name
    // gets into the set.
    const RunningNames running = collect_running_names(c.ps_output);
    EXPECT_EQ(sorted(running.names), c.expected) << c.label;
    EXPECT_TRUE(running.unicode.ok()) << c.label;
  }
}

// Counts the times the names code asks for ICU.
int icu_requests = 0;
// Passed as the ICU source in place of system_icu; it returns the same library, so only the count
// differs.
const Result<IcuLibrary>& counted_icu() {
  ++icu_requests;
  return system_icu();
}

// The static keeps one failed result for the whole run, so the reference stays valid and each use
// reports the same error.
const Result<IcuLibrary>& missing_icu() {
  static const Result<IcuLibrary> library = IcuLibrary::load("libvt-no-such-icu.so.0");
  return library;
}

// Gives the tests direct access to ICU for reference values, without passing through the counter.
const IcuLibrary& icu() {
  const Result<IcuLibrary>& library = system_icu();
  if (!library.ok()) {
    ADD_FAILURE() << library.error().chain();
    // There is no library to return a reference to, so the run cannot continue past the recorded
    // failure.
    std::abort();
  }
  return *library;
}

// Every ASCII character, alone and around a letter, gives through the fast
// path exactly what ICU gives, and the fast path never asks for ICU.
TEST(NameIsListed, WholeOrCutToTheKernelsLength) {
  const std::unordered_set<std::string> listed = {"claude", "windsurf-langua", "short"};
  const struct {
    const char* name;
    bool listed;
  } cases[] = {
      {"claude", true},
      {"claud", false},                    // a prefix alone is not a match
      {"windsurf-language-server", true},  // cut to 15 bytes by the kernel
      {"windsurf-langua", true},           // exactly 15: listed whole
      {"windsurf-langub-server", false},   // differs inside the first 15 bytes
      {"shortname-but-longer", false},     // its first 15 bytes are not listed
      {"", false},
  };
  for (const auto& c : cases) {
    // A name of up to 15 bytes must match whole, so "claud" is not found.
    // "windsurf-language-server" is longer, and its first 15 bytes, "windsurf-langua", are in the
    // set.
    EXPECT_EQ(name_is_listed(listed, c.name), c.listed) << c.name;
  }
}

TEST(UnicodeNames, AsciiFastPathMatchesIcu) {
  // The counter is global, so it starts from zero here whatever ran before.
  icu_requests = 0;
  std::string all;
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    all.push_back(c);
    const std::string alone(1, c);
    // Puts the character at both ends of a text: a space gives " Ab ", which trims to "Ab", while
    // 'A' gives "AAbA", which trimming leaves alone and lower-casing turns into "aaba".
    const std::string around = alone + "Ab" + alone;
    SCOPED_TRACE(b);

    EXPECT_EQ(unicode_lower(alone, counted_icu).value(), icu().lower(alone).value());
    EXPECT_EQ(unicode_lower(around, counted_icu).value(), icu().lower(around).value());

    // Asked of ICU directly, so the expected value for trimming comes from the library and the
    // counter stays untouched.
    const bool white = icu().is_white_space(static_cast<char32_t>(b));
    EXPECT_EQ(trim_unicode_white_space(alone, counted_icu).value(), white ? "" : alone);
    EXPECT_EQ(trim_unicode_white_space(around, counted_icu).value(), white ? "Ab" : around);
  }
  // All 128 characters in one string, the null character included, so lengths must be carried
  // along and not found by a terminator.
  EXPECT_EQ(unicode_lower(all, counted_icu).value(), icu().lower(all).value());
  EXPECT_EQ(sorted(collect_running_names("  /usr/bin/CLAUDE\t\nCodex\n", counted_icu).names),
            (std::set<std::string>{"claude", "codex"}));
  // Covers all the calls above: one request from lower-casing, trimming or collecting would make
  // this fail.
  EXPECT_EQ(icu_requests, 0);
}

TEST(UnicodeNames, NonAsciiThroughIcu) {
  struct Case {
    const char* label;
    std::string line;
    std::string name;  // after trim, last component and lower-casing
  };
  const Case cases[] = {
      {"greek word-final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // ΟΔΟΣ
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},                           // οδος
      {"greek sigma before a letter", "\xCE\xA3\xCE\x91",             // ΣΑ
       "\xCF\x83\xCE\xB1"},                                           // σα
      {"turkish dotted capital I", "\xC4\xB0ZMIR",                    // İZMIR
       "i\xCC\x87zmir"},
      {"german capital sharp s",
       "STRA\xE1\xBA\x9E"
       "E",  // STRAẞE
       "stra\xC3\x9F"
       "e"},
      {"german sharp s stays",
       "Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},
      {"no-break space and ideographic space trimmed",
       "\xC2\xA0\xE3\x80\x80"
       "Claude\xE3\x80\x80\xC2\xA0",
       "claude"},
      {"next line and em space trimmed",
       "\xC2\x85\xE2\x80\x83"
       "Codex\xC2\x85",
       "codex"},
      {"zero-width space is not white space",
       "\xE2\x80\x8B"
       "Devin",
       "\xE2\x80\x8B"
       "devin"},
      {"mixed white space around a path",
       " \xC2\xA0/opt/\xC3\x9C"
       "ber/bin/CURSOR\t\xE3\x80\x80",
       "cursor"},
      {"invalid utf-8 replaced, then lower-cased",
       "CL\xFF"
       "AUDE\xE2\x82",
       "cl\xEF\xBF\xBD"
       "aude\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The added line feed also ends the cut sequence in the last row: E2 82 announces a third
    // byte, the line feed does not fit, and the two bytes become a single U+FFFD.
    const RunningNames running = collect_running_names(c.line + "\n");
    EXPECT_TRUE(running.unicode.ok());
    EXPECT_EQ(sorted(running.names), std::set<std::string>{c.name});
  }
}

// Without ICU, ASCII names are unaffected and the others are kept as listed,
// with the reason.
TEST(UnicodeNames, MissingIcuKeepsTextAsGiven) {
  // The remaining checks mean something only if this source really fails to load.
  ASSERT_FALSE(missing_icu().ok());
  const std::string chain = missing_icu().error().chain();
  EXPECT_NE(chain.find("Unicode library unavailable: cannot load libvt-no-such-icu.so.0"),
            std::string::npos)
      << chain;

  EXPECT_EQ(unicode_lower("CURSOR", missing_icu).value(), "cursor");
  EXPECT_EQ(trim_unicode_white_space(" cursor\t", missing_icu).value(), "cursor");
  // A non-ASCII character makes both functions ask for ICU, and they must pass on the load error,
  // not a guess.
  EXPECT_FALSE(unicode_lower("\xC3\x84RGER", missing_icu).ok());
  EXPECT_FALSE(trim_unicode_white_space("\xC2\xA0x", missing_icu).ok());

  RunningNames running = collect_running_names(
      "/usr/bin/CLAUDE\n\xC2\xA0\xC3\x84RGER\n/opt/\xC3\x9C/Codex\n", missing_icu);
  // The second line keeps its no-break space and capitals because both steps failed. The third has
  // a non-ASCII directory, but its ends and its last component are ASCII, so "Codex" is still
  // lower-cased.
  EXPECT_EQ(sorted(running.names),
            (std::set<std::string>{"claude", "\xC2\xA0\xC3\x84RGER", "codex"}));
  ASSERT_FALSE(running.unicode.ok());
  // Several steps failed, but only the first error is kept, and it arrives unchanged from the
  // load.
  EXPECT_EQ(running.unicode.error().chain(), chain);

  // A failed source is no error by itself: with ASCII input it is never asked, so the status stays
  // ok.
  running = collect_running_names("claude\n", missing_icu);
  EXPECT_TRUE(running.unicode.ok());
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // complete euro sign kept
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // truncated: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut at the end
  };
  // ED allows only 80 to 9F as its next byte, so in ED A0 80 it is replaced alone, and A0 and 80
  // cannot start a character either: three replacements. F0 9F 98 fits until the text ends, so its
  // three bytes share one.
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

}  // namespace
}  // namespace vt::process
