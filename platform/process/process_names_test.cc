#include "platform/process/process_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vt::process {
namespace {

std::set<std::string> sorted(const std::unordered_set<std::string>& s) {
  return {s.begin(), s.end()};
}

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
    EXPECT_EQ(sorted(collect_running_names(c.ps_output)), c.expected) << c.label;
  }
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
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

}  // namespace
}  // namespace vt::process
