// IDE hooks: the session-start and session-end entries that the tool writes
// into the settings of Claude Code (~/.claude/settings.json) and Cursor
// (~/.cursor/settings.json), their schema check, the restore from a backup
// and the removal used by uninstall.
//
// Settings files are only ever replaced whole: the new document goes to a
// temporary file (never through a link) that keeps the old file's mode, is
// synced and renamed over the file; a settings.json that is a symbolic link
// is updated at its target. A file that does not parse is never rewritten;
// nesting deeper than 128 levels counts as not parsing.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace vt::cli {

inline constexpr const char* kHookSchema = "2.1";

// HOME (empty when unset or not UTF-8) joined with ".claude/settings.json".
std::string claude_settings_path();
// The Claude Code settings path when HOME is set and either ~/.claude or the
// file itself exists.
std::optional<std::string> find_claude_settings();
// The Cursor settings path when HOME is set and the file exists.
std::optional<std::string> find_cursor_settings();

// The shell command an IDE runs for `event` ("session-start"/"session-end").
std::string hook_command(const std::string& event, const std::string& source, bool is_cursor);

// A string containing "vellumtide", or a container holding one (object keys
// are not looked at).
bool json_mentions_tool(const nlohmann::json& value);

// Puts `entry` at the end of hooks[event], first dropping the tool's earlier
// entries there (a non-array value is replaced by an array).
void merge_hook_entry(nlohmann::json& hooks, const std::string& event, const nlohmann::json& entry);

// Installs the hook entries and marker keys into one settings file, after a
// backup "<name>.backup.<now_unix_secs>" of an existing file. A backup never
// replaces another: when that name is taken (a second install within the
// same second) the first free "<name>.backup.<now_unix_secs>.<n>" is used.
Status install_hooks_into_config(const std::string& path, const std::string& source, bool is_cursor,
                                 std::int64_t now_unix_secs);

// Installs into every IDE that is found; prints a line per IDE and a summary.
void install_hooks(std::ostream& out, std::ostream& err, std::int64_t now_unix_secs);

// Prints one line per IDE; the value tells whether a config is outdated.
Result<bool> check_hooks(std::ostream& out);

// Restores the newest backup of the named IDE's settings ("claude",
// "claude-code" or "cursor", any case) that parses, naming the newer ones it
// passed over. With none that parses the settings stay as they are.
Status rollback_hooks(const std::string& agent, std::ostream& out);

// Removes the tool's entries from the Claude Code settings; the value tells
// whether anything was removed.
Result<bool> remove_claude_hooks();

// The Claude Code settings' SessionStart hooks mention the tool.
bool claude_hooks_present();

}  // namespace vt::cli
