/*
 * Runs the hook functions on real files under a temporary HOME and compares the results byte for
 * byte, along with directory listings, file modes and printed text. The expected documents are
 * built from shared string pieces, so a change in the written layout shows up in several tests at
 * once. Most tests take one path through install, removal and rollback, where the backup made by
 * install is what a later rollback reads. Time is passed in as a number, which makes backup names
 * and the date marker predictable. Table tests clear the settings directories before each row,
 * since all rows of a test share one HOME.
 */
#include "cli/hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/temp_dir.h"

namespace vt::cli {
namespace {

namespace sfs = std::filesystem;

// Passed as the install time, so it fixes both the backup suffix ".backup.1700000000" and the date
// in kMarkers; changing it means changing those literals too.
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14 in UTC

// A temporary HOME for the duration of one test.
class HooksTest : public ::testing::Test {
 protected:
  std::string claude() const { return home_ + "/.claude/settings.json"; }
  std::string cursor() const { return home_ + "/.cursor/settings.json"; }

  // CursorEntriesHaveNoSessionId writes into ~/.cursor without creating it first, so this relies
  // on write_file to make missing parent directories.
  static void write(const std::string& path, const std::string& text) {
    testing::write_file(path, text);
  }
  static std::string read(const std::string& path) { return testing::read_file(path); }
  // Names of the files in `dir`, sorted.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the comparisons with literal lists need the sort.
    std::sort(out.begin(), out.end());
    return out;
  }
  // status() follows links, so for a linked file this is the target's mode. The mask drops the
  // set-id and sticky bits and leaves the nine permission bits.
  static unsigned mode(const std::string& path) {
    return static_cast<unsigned>(sfs::status(path).permissions()) & 0777u;
  }

  // The order of these three members matters: home_ is initialised from dir_ and home_env_ from
  // home_. They are destroyed in reverse, so the HOME override ends before the directory object
  // goes.
  testing::TempDir dir_;
  const std::string home_ = dir_.path();
  testing::ScopedEnv home_env_{"HOME", home_};
};

// The tool's entry as written for Claude Code, at the indentation of an
// element of hooks.SessionStart / hooks.SessionEnd.
std::string claude_entry(const std::string& event) {
  // Inside the raw string, \" is a backslash and a quote, just as they stand in the JSON file;
  // once parsed, the command has plain quotes around $CLAUDE_SESSION_ID, which is left for the
  // shell to expand. The text ends without a comma or line break, so whoever embeds it adds the
  // separator.
  return R"(      {
        "hooks": [
          {
            "command": "vellumtide _hook )" +
         event + R"( --source claude --id \"$CLAUDE_SESSION_ID\"",
            "timeout": 5,
            "type": "command"
          }
        ]
      })";
}

// The last line ends in a comma, so another key has to follow. Keys are written in byte order, and
// "_" sorts after capital letters and before small ones: the markers stand after "Permissions" and
// before "hooks". The version literals must equal the version that the install writes.
const std::string kMarkers = R"(  "_vellumtide_hook_schema": "2.1",
  "_vellumtide_version": "0.1.20",
  "_vellumtide_written_at": "2023-11-14",
  "_vellumtide_written_for_cli_version": "0.1.20",
)";

// Expected whenever no user content survives: a missing file, an empty object, an earlier install
// or events of the wrong type. SessionEnd precedes SessionStart because keys are sorted. kMarkers
// has to be defined above this, since constants in one source file are initialised from top to
// bottom.
const std::string kFreshInstall = "{\n" + kMarkers + R"(  "hooks": {
    "SessionEnd": [
)" + claude_entry("session-end") + R"(
    ],
    "SessionStart": [
)" + claude_entry("session-start") +
                                  R"(
    ]
  }
}
)";

// A user's file: settings of their own, another tool's hook in SessionStart,
// an unrelated event, keys out of order, already in the written form's
// layout so that every byte of it can be compared.
const std::string kUserFile = R"({
  "model": "opus",
  "hooks": {
    "SessionStart": [
      {
        "hooks": [
          {
            "command": "echo started",
            "type": "command"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "matcher": "Bash"
      }
    ]
  },
  "Permissions": {
    "allow": [
      "Read"
    ]
  },
  "n": 1.5
})";

// The same entry as in kUserFile, without a trailing comma or line break: after an install ",\n"
// and the tool's entry follow it, after an uninstall only a line break does.
const std::string kUserOther = R"(      {
        "hooks": [
          {
            "command": "echo started",
            "type": "command"
          }
        ]
      })";

// Differs from kUserFile in three ways: keys are sorted at every level, the tool's entry comes
// after the user's own in SessionStart, and the file ends with a line break. The user's values,
// such as 1.5, are unchanged.
const std::string kUserAfterInstall = R"({
  "Permissions": {
    "allow": [
      "Read"
    ]
  },
)" + kMarkers + R"(  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash"
      }
    ],
    "SessionEnd": [
)" + claude_entry("session-end") + R"(
    ],
    "SessionStart": [
)" + kUserOther + ",\n" + claude_entry("session-start") +
                                      R"(
    ]
  },
  "model": "opus",
  "n": 1.5
}
)";

// After uninstall: the tool's entries gone (SessionEnd held only the tool's
// and disappears), markers kept, no final line break.
const std::string kUserAfterUninstall = R"({
  "Permissions": {
    "allow": [
      "Read"
    ]
  },
)" + kMarkers + R"(  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash"
      }
    ],
    "SessionStart": [
)" + kUserOther + R"(
    ]
  },
  "model": "opus",
  "n": 1.5
})";

// The loop dereferences two of the optionals unchecked: a row with an error needs `before`, and a
// row without an error needs `after_uninstall`.
struct InstallCase {
  const char* name;
  std::optional<std::string> before;           // none: no settings file, only ~/.claude
  std::string error;                           // expected error message prefix, or ""
  std::string after;                           // expected content after a successful install
  std::optional<std::string> after_uninstall;  // none: uninstall leaves the file as installed
};

TEST_F(HooksTest, InstallAndUninstallTable) {
  // The old commands lack --source, and one of them starts with an absolute path. Both must still
  // be replaced, so an earlier entry has to be recognised by the tool's name somewhere in it and
  // not by equality with the current command.
  const std::string earlier_install = R"({"_vellumtide_hook_schema": "1.0", "hooks": {
      "SessionStart": [{"hooks": [{"type": "command", "command": "vellumtide _hook session-start"}]}],
      "SessionEnd": [{"hooks": [{"type": "command", "command": "/usr/local/bin/vellumtide _hook session-end"}]}]}})";
  // Wrong types are treated differently by level. A root or a "hooks" value that is not an object
  // is refused, whereas an event below "hooks" that is not an array is replaced, and an absent
  // "hooks" is created.
  const std::vector<InstallCase> cases = {
      {"missing file", std::nullopt, "", kFreshInstall, "{\n" + kMarkers + "  \"hooks\": {}\n}"},
      {"empty object", "{}", "", kFreshInstall, "{\n" + kMarkers + "  \"hooks\": {}\n}"},
      {"empty file", "", "parsing ", "", std::nullopt},
      {"invalid json", "{\"hooks\": ", "parsing ", "", std::nullopt},
      {"trailing garbage", "{} x", "parsing ", "", std::nullopt},
      {"array root", "[]", "settings root must be an object", "", std::nullopt},
      {"hooks is an array", R"({"hooks": []})", "hooks must be an object", "", std::nullopt},
      {"hooks is null", R"({"hooks": null})", "hooks must be an object", "", std::nullopt},
      {"user hooks kept", kUserFile, "", kUserAfterInstall, kUserAfterUninstall},
      {"earlier install replaced", earlier_install, "", kFreshInstall,
       "{\n" + kMarkers + "  \"hooks\": {}\n}"},
      {"non-array events", R"({"hooks": {"SessionStart": "x", "SessionEnd": {"a": 1}}})", "",
       kFreshInstall, "{\n" + kMarkers + "  \"hooks\": {}\n}"},
  };
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Backups left by the previous row would appear in the listings below and would occupy the
    // backup name that this row expects.
    sfs::remove_all(home_ + "/.claude");
    sfs::create_directories(home_ + "/.claude");
    if (c.before) write(claude(), *c.before);

    Status s = install_hooks_into_config(claude(), "claude", false, kNow);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      // With a start position of 0, rfind can match only at index 0, which makes this a prefix
      // test. The "parsing " rows need that because the path follows in the message.
      EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
      EXPECT_EQ(read(claude()), *c.before);  // never rewritten
      // The backup was made before the failure.
      EXPECT_EQ(read(claude() + ".backup.1700000000"), *c.before);
      // uninstall does not touch a file that does not parse either
      auto removed = remove_claude_hooks();
      // Both outcomes are accepted here: text such as "{} x" makes the removal fail, while "[]"
      // parses and simply has nothing to remove. What must hold in either case is that the file
      // keeps its bytes.
      if (removed.ok()) {
        EXPECT_FALSE(*removed);
      }
      EXPECT_EQ(read(claude()), *c.before);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_EQ(read(claude()), c.after);
    if (c.before) {
      // The exact listing shows more than the backup: a temporary file left behind by the rewrite
      // would fail it too.
      EXPECT_EQ(names(home_ + "/.claude"),
                (std::vector<std::string>{"settings.json", "settings.json.backup.1700000000"}));
      EXPECT_EQ(read(claude() + ".backup.1700000000"), *c.before);
    } else {
      // With no earlier file there is nothing to back up, so the new settings stand alone.
      EXPECT_EQ(names(home_ + "/.claude"), (std::vector<std::string>{"settings.json"}));
    }
    EXPECT_TRUE(claude_hooks_present());

    // Installing again keeps exactly one entry of the tool per event.
    ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, kNow).ok());
    // The bytes can be equal because the same kNow gives the same date marker. The backup of this
    // second run gets a numbered name wherever the first run already took the plain one.
    EXPECT_EQ(read(claude()), c.after);

    auto removed = remove_claude_hooks();
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_TRUE(*removed);
    // An event whose array becomes empty is dropped, but "hooks" itself stays, if need be as {}.
    // The marker keys stay as well, and the file now ends without a line break.
    EXPECT_EQ(read(claude()), *c.after_uninstall);
    EXPECT_FALSE(claude_hooks_present());
    // A second removal finds nothing and writes nothing.
    removed = remove_claude_hooks();
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
    EXPECT_EQ(read(claude()), *c.after_uninstall);
  }
}

TEST_F(HooksTest, CursorEntriesHaveNoSessionId) {
  write(cursor(), "{}");
  ASSERT_TRUE(install_hooks_into_config(cursor(), "cursor", true, kNow).ok());
  auto doc = nlohmann::json::parse(read(cursor()));
  // On a non-const document, operator[] inserts null for a missing key, so an absent entry fails
  // the comparison instead of throwing.
  EXPECT_EQ(doc["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            "vellumtide _hook session-start --source cursor");
  EXPECT_EQ(doc["hooks"]["SessionEnd"][0]["hooks"][0]["command"],
            "vellumtide _hook session-end --source cursor");
}

TEST_F(HooksTest, UninstallRemovesOnlyTheToolsEntriesAndNonArrayMentions) {
  // SessionStart is a plain string here and has no elements to filter, so the whole key goes
  // because the string mentions the tool. The 1 in SessionEnd checks that elements which are not
  // objects are tolerated.
  write(claude(), R"({"hooks": {"SessionStart": "vellumtide _hook x", "SessionEnd": [1, "other"],
                                 "Stop": ["vellumtide"]}})");
  auto removed = remove_claude_hooks();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  // SessionEnd mentions nothing and stays; other events are never looked at.
  EXPECT_EQ(read(claude()), R"({
  "hooks": {
    "SessionEnd": [
      1,
      "other"
    ],
    "Stop": [
      "vellumtide"
    ]
  }
})");
}

TEST_F(HooksTest, UninstallWithoutAnythingToRemove) {
  // No file at all.
  auto removed = remove_claude_hooks();
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  // These are compact one-line texts. A rewrite would add line breaks and indentation, so equal
  // bytes afterwards show that no write took place, even where the meaning would have been the
  // same.
  for (const std::string text : {"[1]", R"({"x": 1})", R"({"hooks": {}})", R"({"hooks": 3})"}) {
    SCOPED_TRACE(text);
    write(claude(), text);
    removed = remove_claude_hooks();
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
    EXPECT_EQ(read(claude()), text);
  }
  write(claude(), "not json");
  // Valid JSON of an unexpected shape counts as having nothing to remove, as in the loop above,
  // but text that is not JSON is an error.
  EXPECT_FALSE(remove_claude_hooks().ok());
}

TEST_F(HooksTest, PresenceLooksAtSessionStartOnly) {
  // The last row is an empty file, which does not parse. The function returns a plain bool and
  // cannot report that, so it answers false, the same as for settings without the hook.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"hooks": {"SessionStart": [{"c": "vellumtide _hook"}]}})", true},
      {R"({"hooks": {"SessionStart": "vellumtide"}})", true},
      {R"({"hooks": {"SessionEnd": ["vellumtide"]}})", false},
      {R"({"hooks": {"SessionStart": [{"vellumtide": 1}]}})", false},  // keys do not count
      {R"({"hooks": {"SessionStart": ["VellumTide"]}})", false},       // case-sensitive
      {R"({"hooks": ["vellumtide"]})", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    write(claude(), text);
    EXPECT_EQ(claude_hooks_present(), expected);
  }
}

TEST_F(HooksTest, ModeOfTheSettingsFileIsKept) {
  write(claude(), "{}");
  // Each step below starts from a different mode, so none can pass merely because the mode set for
  // the step before was left in place.
  sfs::permissions(claude(), sfs::perms(0600));
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, kNow).ok());
  EXPECT_EQ(mode(claude()), 0600u);
  EXPECT_EQ(mode(claude() + ".backup.1700000000"), 0600u);
  sfs::permissions(claude(), sfs::perms(0640));
  ASSERT_TRUE(remove_claude_hooks().ok());
  EXPECT_EQ(mode(claude()), 0640u);
  // The backup has mode 0600 from the install. Finding 0604 after the rollback shows that the mode
  // comes from the file being replaced and only the content from the backup.
  sfs::permissions(claude(), sfs::perms(0604));
  std::ostringstream out;
  ASSERT_TRUE(rollback_hooks("claude", out).ok());
  EXPECT_EQ(mode(claude()), 0604u);
  EXPECT_EQ(read(claude()), "{}");
}

TEST_F(HooksTest, SymlinkedSettingsAreUpdatedAtTheirTarget) {
  const std::string target = home_ + "/dotfiles/claude-settings.json";
  write(target, R"({"model": "opus"})");
  sfs::create_directories(home_ + "/.claude");
  // A relative link target is resolved from the directory that holds the link, here ~/.claude, and
  // not from the working directory of the process. Code that follows the link has to join the two.
  sfs::create_symlink("../dotfiles/claude-settings.json", claude());

  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, kNow).ok());
  // symlink_status looks at the link itself. If the rename had gone to this path instead of the
  // target, a regular file would now stand here.
  EXPECT_TRUE(sfs::is_symlink(sfs::symlink_status(claude())));
  EXPECT_NE(read(target).find("vellumtide _hook session-start"), std::string::npos);
  // The backup lies beside the link and holds the content before.
  EXPECT_EQ(read(claude() + ".backup.1700000000"), R"({"model": "opus"})");
  // Nothing else appeared beside the target (no temporary left behind).
  EXPECT_EQ(names(home_ + "/dotfiles"), (std::vector<std::string>{"claude-settings.json"}));

  ASSERT_TRUE(remove_claude_hooks().ok());
  EXPECT_TRUE(sfs::is_symlink(sfs::symlink_status(claude())));
  EXPECT_EQ(read(target).find("vellumtide _hook"), std::string::npos);

  std::ostringstream out;
  // The backup is found beside the link, under the link's own name, but its content has to land in
  // the target, so the two directories play different parts in one rollback.
  ASSERT_TRUE(rollback_hooks("claude", out).ok());
  EXPECT_TRUE(sfs::is_symlink(sfs::symlink_status(claude())));
  EXPECT_EQ(read(target), R"({"model": "opus"})");
}

TEST_F(HooksTest, RewritesNeverTouchOtherFilesOrFollowLinks) {
  // Files a user might have under the names a fixed temporary would take.
  write(home_ + "/.claude/settings.tmp", "mine");
  write(home_ + "/victim", "victim");
  // This link leads out of the settings directory: a writer that opened a temporary of this name
  // and followed it would overwrite the file at the other end.
  sfs::create_symlink(home_ + "/victim", home_ + "/.claude/settings.rollback.tmp");
  write(claude(), "{}");
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, kNow).ok());
  ASSERT_TRUE(remove_claude_hooks().ok());
  std::ostringstream out;
  ASSERT_TRUE(rollback_hooks("claude", out).ok());
  EXPECT_EQ(read(claude()), "{}");
  EXPECT_EQ(read(home_ + "/.claude/settings.tmp"), "mine");
  EXPECT_EQ(read(home_ + "/victim"), "victim");
  EXPECT_TRUE(sfs::is_symlink(sfs::symlink_status(home_ + "/.claude/settings.rollback.tmp")));
  // One backup after three rewrites shows that only the install makes one; removal and rollback do
  // not. It also shows that none of the three left a temporary file.
  EXPECT_EQ(names(home_ + "/.claude"),
            (std::vector<std::string>{"settings.json", "settings.json.backup.1700000000",
                                      "settings.rollback.tmp", "settings.tmp"}));
}

TEST_F(HooksTest, InstallPrintsOneLinePerIdeAndASummary) {
  struct Case {
    const char* name;
    bool claude_dir, cursor_file, claude_bad;
    std::string out, err;
  };
  // Green check mark and red cross, each followed by a colour reset. The escapes are expected
  // although the output goes to a string stream, so colouring does not depend on a terminal.
  const std::string tick = "\x1b[32m\u2713\x1b[0m", cross = "\x1b[31m\u2717\x1b[0m";
  // In "claude only" the directory exists without a file, which is enough for Claude Code, while
  // Cursor is found only by its file. In "claude broken" the failure goes to err and leaves no
  // line in out, yet Cursor is still installed, so the summary counts 1.
  const std::vector<Case> cases = {
      {"neither", false, false, false,
       "  Claude Code  not found (~/.claude/settings.json)\n"
       "  Cursor       not found (~/.cursor/settings.json)\n"
       "\nNo hooks installed. Make sure Claude Code is set up and try again.\n",
       ""},
      {"claude only", true, false, false,
       "  " + tick + " Claude Code  " + claude() +
           "\n  Cursor       not found (~/.cursor/settings.json)\n"
           "\n1 hook(s) installed. Restart your IDE for hooks to take effect.\n",
       ""},
      {"both", true, true, false,
       "  " + tick + " Claude Code  " + claude() + "\n  " + tick + " Cursor       " + cursor() +
           "\n\n2 hook(s) installed. Restart your IDE for hooks to take effect.\n",
       ""},
      {"claude broken", true, true, true,
       "  " + tick + " Cursor       " + cursor() +
           "\n\n1 hook(s) installed. Restart your IDE for hooks to take effect.\n",
       "  " + cross + " Claude Code: settings root must be an object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(home_ + "/.claude");
    sfs::remove_all(home_ + "/.cursor");
    if (c.claude_dir) sfs::create_directories(home_ + "/.claude");
    if (c.claude_bad) write(claude(), "[]");
    if (c.cursor_file) write(cursor(), "{}");
    std::ostringstream out, err;
    install_hooks(out, err, kNow);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(HooksTest, FindingSettingsNeedsHome) {
  EXPECT_FALSE(find_claude_settings().has_value());
  sfs::create_directories(home_ + "/.claude");
  // The bare directory is enough, and the path returned is that of a file which does not exist
  // yet. An empty optional would compare unequal to the string.
  EXPECT_EQ(find_claude_settings(), claude());
  unsetenv("HOME");
  EXPECT_FALSE(find_claude_settings().has_value());
  EXPECT_FALSE(find_cursor_settings().has_value());
  // An empty HOME joins to a relative path without a leading slash. That path would depend on the
  // working directory, which is why the find functions need HOME to be set and do not just test
  // whether the file exists.
  EXPECT_EQ(claude_settings_path(), ".claude/settings.json");
}

TEST_F(HooksTest, CheckHooksTable) {
  const std::string tick = "\x1b[32m\u2713\x1b[0m", cross = "\x1b[31m\u2717\x1b[0m";
  struct Case {
    const char* name;
    std::optional<std::string> claude_file;  // none: ~/.claude exists, no file
    std::optional<std::string> cursor_file;  // none: Cursor not installed
    std::string out;
    bool outdated;
    std::string error;  // prefix of an error, or ""
  };
  // One outdated config is enough for true, as in "older", where Cursor is current. A missing
  // config is not outdated. The number 2.1 is not the string "2.1" and is reported as unknown,
  // like an absent key. In "invalid" the failing Claude file ends the check before Cursor gets its
  // line.
  const std::vector<Case> cases = {
      {"current", R"({"_vellumtide_hook_schema": "2.1"})", std::nullopt,
       "  " + tick + " Claude Code   schema 2.1 (current)\n  -  Cursor        not installed\n",
       false, ""},
      {"older", R"({"_vellumtide_hook_schema": "2.0"})", R"({"_vellumtide_hook_schema": "2.1"})",
       "  " + cross +
           " Claude Code   schema 2.0 — expected 2.1 (run: vellumtide install-hooks)\n  " + tick +
           " Cursor        schema 2.1 (current)\n",
       true, ""},
      {"missing key", "{}", std::nullopt,
       "  " + cross +
           " Claude Code   schema unknown — expected 2.1 (run: vellumtide install-hooks)\n"
           "  -  Cursor        not installed\n",
       true, ""},
      {"number", R"({"_vellumtide_hook_schema": 2.1})", std::nullopt,
       "  " + cross +
           " Claude Code   schema unknown — expected 2.1 (run: vellumtide install-hooks)\n"
           "  -  Cursor        not installed\n",
       true, ""},
      {"config missing", std::nullopt, std::nullopt,
       "  -  Claude Code   config missing\n  -  Cursor        not installed\n", false, ""},
      {"invalid", "{", R"({"_vellumtide_hook_schema": "2.1"})", "", false, "parsing "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(home_ + "/.claude");
    sfs::remove_all(home_ + "/.cursor");
    sfs::create_directories(home_ + "/.claude");
    if (c.claude_file) write(claude(), *c.claude_file);
    if (c.cursor_file) write(cursor(), *c.cursor_file);
    std::ostringstream out;
    auto result = check_hooks(out);
    // Compared before the error branch, so the "invalid" row also proves that a failing check
    // prints nothing.
    EXPECT_EQ(out.str(), c.out);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), "parsing " + claude());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, c.outdated);
  }
}

TEST_F(HooksTest, RollbackRestoresTheLatestBackupByBytes) {
  sfs::create_directories(home_ + "/.claude");
  // This is not JSON, and the rollback still succeeds: only the backup has to parse, so broken
  // settings can be restored.
  write(claude(), "original");
  write(claude() + ".backup.999", R"({"from": 999})");
  write(claude() + ".backup.1000", R"({"from": 1000})");
  // Only names that start with the settings file's own name are candidates; this one belongs to
  // another file and must be neither restored nor removed.
  write(home_ + "/.claude/other.json.backup.5", "not ours");
  std::ostringstream out;
  ASSERT_TRUE(rollback_hooks("CLAUDE", out).ok());
  EXPECT_EQ(read(claude()), R"({"from": 999})");
  // The agent name is matched without regard to case but printed as it was typed.
  EXPECT_EQ(out.str(),
            "  \x1b[32m\u2713\x1b[0m CLAUDE hooks rolled back from " + claude() + ".backup.999\n");
  // The backup stays; no temporary is left.
  EXPECT_EQ(names(home_ + "/.claude"),
            (std::vector<std::string>{"other.json.backup.5", "settings.json",
                                      "settings.json.backup.1000", "settings.json.backup.999"}));
}

TEST_F(HooksTest, RollbackAfterTwoInstallsRestoresTheLaterBackup) {
  write(claude(), R"({"mine": true})");
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, 1000).ok());
  const std::string after_first = read(claude());
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, 1100).ok());
  EXPECT_EQ(read(claude() + ".backup.1000"), R"({"mine": true})");
  // The second backup already contains the tool's entries, so the rollback below returns to the
  // state after the first install and not to the user's original file.
  EXPECT_EQ(read(claude() + ".backup.1100"), after_first);
  std::ostringstream out;
  ASSERT_TRUE(rollback_hooks("claude-code", out).ok());
  EXPECT_EQ(read(claude()), after_first);
}

TEST_F(HooksTest, TwoInstallsInOneSecondKeepBothBackups) {
  // `setup && install-hooks` in a script: the second install must not
  // replace the only copy of the settings as they were before the tool.
  write(claude(), R"({"mine": true})");
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, 1000).ok());
  const std::string after_first = read(claude());
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, 1000).ok());
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, 1000).ok());
  EXPECT_EQ(read(claude() + ".backup.1000"), R"({"mine": true})");
  EXPECT_EQ(read(claude() + ".backup.1000.1"), after_first);
  // The third install finds both ".backup.1000" and ".backup.1000.1" taken and moves on to ".2".
  // Its content equals that of ".1" because installing again with the same time changes no byte.
  EXPECT_EQ(read(claude() + ".backup.1000.2"), after_first);
  EXPECT_EQ(
      names(home_ + "/.claude"),
      (std::vector<std::string>{"settings.json", "settings.json.backup.1000",
                                "settings.json.backup.1000.1", "settings.json.backup.1000.2"}));
  // Rolling back goes to the newest, then (its backups removed) to the first.
  std::ostringstream out;
  ASSERT_TRUE(rollback_hooks("claude", out).ok());
  EXPECT_EQ(out.str(), "  \x1b[32m\u2713\x1b[0m claude hooks rolled back from " + claude() +
                           ".backup.1000.2\n");
  // A rollback leaves its backup in place, so repeating it would restore ".2" again. The first
  // copy is reached only after both numbered ones are gone.
  sfs::remove(claude() + ".backup.1000.1");
  sfs::remove(claude() + ".backup.1000.2");
  ASSERT_TRUE(rollback_hooks("claude", out).ok());
  EXPECT_EQ(read(claude()), R"({"mine": true})");
}

TEST_F(HooksTest, RollbackOrderCountsSecondsThenTheNumberWithinASecond) {
  sfs::create_directories(home_ + "/.claude");
  write(claude(), "original");
  for (const char* suffix :
       {".backup.1000", ".backup.1000.2", ".backup.1000.10", ".backup.999.3"}) {
    // The content of each backup names its own suffix, so the restored settings tell which file
    // was picked.
    write(claude() + suffix, std::string(R"({"from": ")") + suffix + "\"}");
  }
  const char* newest_first[] = {".backup.999.3", ".backup.1000.10", ".backup.1000.2",
                                ".backup.1000"};
  for (const char* expected : newest_first) {
    std::ostringstream out;
    ASSERT_TRUE(rollback_hooks("claude", out).ok());
    EXPECT_EQ(read(claude()), std::string(R"({"from": ")") + expected + "\"}");
    // Taking away the backup just restored makes the next one the choice, so the four rounds walk
    // through the whole order.
    sfs::remove(claude() + expected);
  }
}

TEST_F(HooksTest, RollbackPassesOverNewerBackupsThatDoNotParse) {
  // A backup cut short (a full disk under an older version), nested too deep
  // or a copy of settings that never parsed is passed over for the newest one
  // that parses, and named.
  const std::string settings = R"({"mine": true})";
  // The last text is balanced JSON and is rejected only for its nesting: 200 levels exceed the
  // limit of 128. The others fail on syntax, at the start, in the middle and at the trailing
  // comma.
  for (const std::string& broken :
       {std::string(""), std::string(R"({"mine": tr)"), std::string(R"({"a": 1,})"),
        std::string(200, '[') + std::string(200, ']')}) {
    SCOPED_TRACE(broken.substr(0, 20));
    sfs::remove_all(home_ + "/.claude");
    write(claude(), settings);
    write(claude() + ".backup.1000", R"({"older": true})");
    write(claude() + ".backup.1100", broken);
    write(claude() + ".backup.1100.1", broken);
    std::ostringstream out;
    Status s = rollback_hooks("claude", out);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_EQ(read(claude()), R"({"older": true})");
    const std::string text = out.str();
    // The two broken backups are named newest first, so ".1100.1" comes directly after the line
    // about the restored file. The match stops at "not valid JSON: " because the parser's own
    // wording follows.
    EXPECT_EQ(text.rfind("  \x1b[32m\u2713\x1b[0m claude hooks rolled back from " + claude() +
                             ".backup.1000\n"
                             "    passed over newer backup " +
                             claude() + ".backup.1100.1 (not valid JSON: ",
                         0),
              0u)
        << text;
    // The space and bracket after ".1100" matter: without them the search would already succeed on
    // the ".1100.1" line.
    EXPECT_NE(text.find("\n    passed over newer backup " + claude() +
                        ".backup.1100 (not valid "
                        "JSON: "),
              std::string::npos)
        << text;
    // One line for the restore and one for each of the two backups passed over, which also means
    // that a parser message may not bring in a line break of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // Every backup stays.
    EXPECT_EQ(
        names(home_ + "/.claude"),
        (std::vector<std::string>{"settings.json", "settings.json.backup.1000",
                                  "settings.json.backup.1100", "settings.json.backup.1100.1"}));
  }
}

TEST_F(HooksTest, RollbackWithNoBackupThatParsesLeavesTheSettings) {
  const std::string settings = R"({"mine": true})";
  write(claude(), settings);
  write(claude() + ".backup.1000", "");
  write(claude() + ".backup.1100", R"({"a": 1,})");
  std::ostringstream out;
  Status s = rollback_hooks("claude", out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no backup for claude is valid JSON; settings left unchanged");
  // One cause per rejected backup, newest first, so 1100 comes before 1000.
  ASSERT_EQ(s.error().causes().size(), 2u);
  EXPECT_EQ(s.error().causes()[0].rfind(claude() + ".backup.1100: not valid JSON: ", 0), 0u);
  EXPECT_EQ(s.error().causes()[1].rfind(claude() + ".backup.1000: not valid JSON: ", 0), 0u);
  EXPECT_EQ(read(claude()), settings);
  // On failure the rejected backups are reported only through the causes of the error, and nothing
  // is printed.
  EXPECT_EQ(out.str(), "");
}

TEST_F(HooksTest, InstallOverSettingsThatDoNotParseThenRollback) {
  // The trailing comma: install backs the file up and refuses to rewrite it;
  // that copy is now the newest backup, and rollback still finds the older
  // good one.
  write(claude(), R"({"mine": true})");
  ASSERT_TRUE(install_hooks_into_config(claude(), "claude", false, 1000).ok());
  write(claude(), R"({"mine": true,})");
  Status refused = install_hooks_into_config(claude(), "claude", false, 1001);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(read(claude() + ".backup.1001"), R"({"mine": true,})");
  std::ostringstream out;
  ASSERT_TRUE(rollback_hooks("claude", out).ok());
  // Backup 1000 was taken before the first install, so it has neither the trailing comma nor the
  // tool's entries.
  EXPECT_EQ(read(claude()), R"({"mine": true})");
  EXPECT_NE(out.str().find("passed over newer backup " + claude() + ".backup.1001"),
            std::string::npos);
}

// {"k": [[...]]} nested `depth` levels deep, the root object counting as 1.
std::string nested_settings(std::size_t depth) {
  // The root object takes one level and the brackets the rest: depth 3 gives {"k": [[]]}. The
  // depth must be at least 2, since 1 leaves "k" without a value and 0 would wrap around in the
  // unsigned subtraction.
  return "{\"k\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST_F(HooksTest, DeepSettingsCountAsNotParsingInEveryHookCommand) {
  struct Case {
    std::size_t depth;
    bool parses;
  };
  // 128 and 129 stand on either side of the limit. 200000 is deep enough that a parser or tree
  // walk using one stack frame per level could exhaust the stack, so the limit has to stop the
  // parse early.
  for (const Case& c : std::vector<Case>{{10, true}, {128, true}, {129, false}, {200000, false}}) {
    SCOPED_TRACE(c.depth);
    sfs::remove_all(home_ + "/.claude");
    const std::string text = nested_settings(c.depth);
    write(claude(), text);

    // False for every row, but for two reasons: the shallow files have no hooks yet, and the deep
    // ones do not parse. It has to run before the install, which would add the hooks.
    EXPECT_FALSE(claude_hooks_present());
    std::ostringstream check_out;
    auto checked = check_hooks(check_out);
    // The order of these calls carries the test: the check must see the file without markers, and
    // the removal works on what the install left, which for a refused install is the original
    // text.
    Status installed = install_hooks_into_config(claude(), "claude", false, kNow);
    auto removed = remove_claude_hooks();
    if (!c.parses) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), "parsing " + claude());
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(installed.error().message(), "parsing " + claude());
      EXPECT_NE(installed.error().chain().find("recursion limit exceeded"), std::string::npos);
      EXPECT_FALSE(removed.ok());
      EXPECT_EQ(read(claude()), text);  // never rewritten
      std::ostringstream out;
      EXPECT_FALSE(rollback_hooks("claude", out).ok());  // the backup is as deep
      EXPECT_EQ(read(claude()), text);
      continue;
    }
    ASSERT_TRUE(checked.ok()) << checked.error().chain();
    EXPECT_TRUE(*checked);  // no markers yet: outdated
    ASSERT_TRUE(installed.ok()) << installed.error().chain();
    ASSERT_TRUE(removed.ok()) << removed.error().chain();
    EXPECT_TRUE(*removed);
    auto doc = nlohmann::json::parse(read(claude()));
    // Only "k" is compared because the markers and an empty "hooks" remain after the removal. The
    // tool's entries nest 6 levels deep, so they never push a file at the limit beyond it.
    EXPECT_EQ(doc["k"], nlohmann::json::parse(text)["k"]);
    std::ostringstream out;
    ASSERT_TRUE(rollback_hooks("claude", out).ok());
    // The rollback brings back the compact original text, not the indented form that the install
    // and the removal wrote.
    EXPECT_EQ(read(claude()), text);
  }
}

TEST_F(HooksTest, RollbackErrors) {
  std::ostringstream out;
  struct Case {
    const char* agent;
    std::string error;
  };
  // Nothing installed yet.
  for (const Case& c : std::vector<Case>{
           {"vim", "unknown agent 'vim'. try: claude, cursor"},
           {"Claude", "config path not found for 'Claude'"},
           {"cursor", "config path not found for 'cursor'"},
       }) {
    // The same stream serves all failing calls, so the one check at the end covers them together.
    // The messages repeat the name as typed, "Claude" with its capital included.
    auto s = rollback_hooks(c.agent, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
  // With the settings file present the path is found, and the rollback gets as far as looking for
  // backups, which gives the third kind of error.
  write(cursor(), "{}");
  auto s = rollback_hooks("Cursor", out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no backup found for Cursor — nothing to roll back");
  EXPECT_EQ(out.str(), "");
}

TEST(HookJsonTest, MentionsTool) {
  using nlohmann::json;
  // json("...") makes a JSON string value and parses nothing, whereas json::parse reads its
  // argument as a document.
  EXPECT_TRUE(json_mentions_tool(json("x vellumtide y")));
  EXPECT_TRUE(json_mentions_tool(json::parse(R"([1, [null, {"a": "/bin/vellumtide"}]])")));
  EXPECT_FALSE(json_mentions_tool(json::parse(R"({"vellumtide": 1, "b": [true, 2.5, null]})")));
  EXPECT_FALSE(json_mentions_tool(json("Vellumtide")));
}

TEST(HookJsonTest, MergeKeepsOtherEntriesInOrder) {
  using nlohmann::json;
  // The old entry sits between two others, so this checks that removing it closes the gap without
  // reordering "a" and "b", and that the new entry goes to the end and not into the old place.
  json hooks = json::parse(R"({"E": ["a", "vellumtide old", "b"]})");
  merge_hook_entry(hooks, "E", json("new"));
  EXPECT_EQ(hooks["E"], json::parse(R"(["a", "b", "new"])"));
  // "F" does not exist yet, so the merge has to create the array before it can append.
  merge_hook_entry(hooks, "F", json("new"));
  EXPECT_EQ(hooks["F"], json::parse(R"(["new"])"));
}

}  // namespace
}  // namespace vt::cli
