#include "cli/hooks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "common/protocol/json_reader.h"
#include "platform/fs/files.h"
#include "platform/self/self.h"

namespace vt::cli {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;

// HOME when it is set and valid UTF-8 (possibly empty), else none.
std::optional<std::string> home_if_set() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

// Existence as a status query that follows links.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return sfs::exists(path, ec) && !ec;
}

Error system_error(const std::error_code& ec) {
  return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::string utc_date(std::int64_t unix_secs) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds{seconds{unix_secs}});
  const year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Where a rewrite of `path` lands: the final target when `path` is a
// symbolic link (the link itself stays), else `path`.
Result<std::string> write_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const sfs::file_status st = sfs::symlink_status(current, ec);
    if (ec || !sfs::is_symlink(st)) return current;
    sfs::path target = sfs::read_symlink(current, ec);
    if (ec) return system_error(ec).context("reading link " + current);
    if (target.is_relative()) target = sfs::path(current).parent_path() / target;
    current = target.string();
  }
  return Error("too many levels of symbolic links: " + path);
}

// The mode a rewrite keeps: the existing file's, else what a newly created
// file would get under the umask.
unsigned mode_for(const std::string& target) {
  std::error_code ec;
  const sfs::file_status st = sfs::status(target, ec);
  if (!ec && sfs::exists(st)) return static_cast<unsigned>(st.permissions()) & 07777u;
  return 0666u & ~self::file_creation_mask();
}

// Replaces the settings file at `path` (at its link target, if it is one)
// with `text`, keeping its mode.
Status replace_settings(const std::string& path, const std::string& text) {
  auto target = write_target(path);
  if (!target.ok()) return target.error();
  return fs::write_file_atomic(*target, text, mode_for(*target));
}

// Read with the control protocol's reader and its nesting bound: the walks
// over a settings document (the tool mention, the written form) recurse, so
// a file nested deeper than that counts as one that does not parse.
Result<json> parse_json(const std::string& text) {
  vt::json::Reader reader(text);
  vt::json::Value value;
  if (!reader.read_value(&value, vt::json::kMaxDepth) || !reader.expect_end()) {
    return reader.error();
  }
  try {
    return vt::json::to_nlohmann(value);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

// Two-space indentation, members sorted by key bytes (nlohmann's object map).
Result<std::string> written_form(const json& doc) {
  try {
    return doc.dump(2);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

json hook_entry(const std::string& command) {
  json inner = json::object();
  inner["type"] = "command";
  inner["command"] = command;
  inner["timeout"] = 5;
  json entry = json::object();
  entry["hooks"] = json::array({inner});
  return entry;
}

// Most backups made within one second before an install gives up.
constexpr int kMaxBackupsPerSecond = 1000;

// Copies the settings `text` to the first free backup name: "<base>", then
// "<base>.1", "<base>.2" ... Returns the name used.
Result<std::string> write_backup(const std::string& base, const std::string& text, unsigned mode) {
  for (int n = 0; n < kMaxBackupsPerSecond; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    auto created = fs::write_file_new(name, text, mode);
    if (!created.ok()) return created.error();
    if (*created) return name;
  }
  return Error("no free backup name beside " + base);
}

// Where a backup stands in time: the name up to its seconds, compared as
// bytes (as rollback always has), then the number a second backup within the
// same second got (none counts as the first).
struct BackupOrder {
  std::string stem;
  long long n = -1;

  bool operator<(const BackupOrder& other) const {
    if (stem != other.stem) return stem < other.stem;
    return n < other.n;
  }
};

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

BackupOrder backup_order(const std::string& file_name) {
  const std::size_t marker = file_name.rfind(".backup.");
  if (marker != std::string::npos) {
    const std::string_view rest = std::string_view(file_name).substr(marker + 8);
    const std::size_t dot = rest.find('.');
    if (dot != std::string_view::npos && all_digits(rest.substr(0, dot))) {
      const std::string_view n = rest.substr(dot + 1);
      if (all_digits(n) && n.size() <= 9) {
        return {file_name.substr(0, marker + 8 + dot), std::stoll(std::string(n))};
      }
    }
  }
  return {file_name, -1};
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string claude_settings_path() {
  return fs::join(home_dir(), ".claude/settings.json");
}

std::optional<std::string> find_claude_settings() {
  const auto home = home_if_set();
  if (!home) return std::nullopt;
  const std::string dir = fs::join(*home, ".claude");
  const std::string path = fs::join(dir, "settings.json");
  if (path_exists(dir) || path_exists(path)) return path;
  return std::nullopt;
}

std::optional<std::string> find_cursor_settings() {
  const auto home = home_if_set();
  if (!home) return std::nullopt;
  const std::string path = fs::join(*home, ".cursor/settings.json");
  if (path_exists(path)) return path;
  return std::nullopt;
}

std::string hook_command(const std::string& event, const std::string& source, bool is_cursor) {
  std::string command = "vellumtide _hook " + event + " --source " + source;
  // Quoted so that an unset or odd session id stays one argument.
  if (!is_cursor) command += " --id \"$CLAUDE_SESSION_ID\"";
  return command;
}

bool json_mentions_tool(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get_ref<const std::string&>().find("vellumtide") != std::string::npos;
    case json::value_t::array:
    case json::value_t::object:
      for (const auto& element : value) {
        if (json_mentions_tool(element)) return true;
      }
      return false;
    default:
      return false;
  }
}

void merge_hook_entry(json& hooks, const std::string& event, const json& entry) {
  json& list = hooks[event];
  if (!list.is_array()) list = json::array();
  json kept = json::array();
  for (const auto& element : list) {
    if (!json_mentions_tool(element)) kept.push_back(element);
  }
  kept.push_back(entry);
  list = std::move(kept);
}

Status install_hooks_into_config(const std::string& path, const std::string& source, bool is_cursor,
                                 std::int64_t now_unix_secs) {
  const bool existed = path_exists(path);
  std::string text = "{}";
  if (existed) {
    const std::string name = sfs::path(path).filename().string();
    if (name.empty()) return Error("config has no filename");
    const std::string backup =
        fs::join(fs::parent_dir(path), name + ".backup." + std::to_string(now_unix_secs));
    // Through a temporary file linked into place only when complete: a
    // backup cut short (a full disk) must never be left to look like the
    // newest one. An existing backup is never replaced: it may be the only
    // copy of the settings from before the tool.
    auto read = fs::read_file(path);
    if (!read.ok()) return read.error().context("backing up " + path);
    text = std::move(*read);
    if (auto made = write_backup(backup, text, mode_for(path)); !made.ok()) {
      return made.error().context("backing up " + path);
    }
  }
  auto parsed = parse_json(text);
  if (!parsed.ok()) return parsed.error().context("parsing " + path);
  json doc = std::move(*parsed);
  if (!doc.is_object()) return Error("settings root must be an object");

  const std::string version(kVersion);
  doc["_vellumtide_version"] = version;
  doc["_vellumtide_hook_schema"] = kHookSchema;
  doc["_vellumtide_written_at"] = utc_date(now_unix_secs);
  doc["_vellumtide_written_for_cli_version"] = version;

  if (!doc.contains("hooks")) doc["hooks"] = json::object();
  json& hooks = doc["hooks"];
  if (!hooks.is_object()) return Error("hooks must be an object");
  merge_hook_entry(hooks, "SessionStart",
                   hook_entry(hook_command("session-start", source, is_cursor)));
  merge_hook_entry(hooks, "SessionEnd", hook_entry(hook_command("session-end", source, is_cursor)));

  auto target = write_target(path);
  if (!target.ok()) return target.error().context("writing " + path);
  if (Status s = fs::create_dirs(fs::parent_dir(*target), 0777); !s.ok()) return s;
  auto out = written_form(doc);
  if (!out.ok()) return out.error().context("writing " + path);
  if (Status s = fs::write_file_atomic(*target, *out + "\n", mode_for(*target)); !s.ok()) {
    return s.error().context("writing " + path);
  }
  return ok_status();
}

void install_hooks(std::ostream& out, std::ostream& err, std::int64_t now_unix_secs) {
  struct Config {
    const char* label;      // display name padded to 13 columns
    const char* error_tag;  // display name before ": " in the failure line
    const char* missing;    // the "not found" line
    std::optional<std::string> path;
    const char* source;
    bool is_cursor;
  };
  const Config configs[] = {
      {"Claude Code  ", "Claude Code", "  Claude Code  not found (~/.claude/settings.json)",
       find_claude_settings(), "claude", false},
      {"Cursor       ", "Cursor", "  Cursor       not found (~/.cursor/settings.json)",
       find_cursor_settings(), "cursor", true},
  };
  int installed = 0;
  for (const Config& c : configs) {
    if (!c.path) {
      out << c.missing << "\n";
      continue;
    }
    Status s = install_hooks_into_config(*c.path, c.source, c.is_cursor, now_unix_secs);
    if (s.ok()) {
      out << "  " << kTick << " " << c.label << *c.path << "\n";
      ++installed;
    } else {
      out.flush();
      err << "  " + std::string(kCross) + " " + c.error_tag + ": " + s.error().message() + "\n";
    }
  }
  if (installed > 0) {
    out << "\n" << installed << " hook(s) installed. Restart your IDE for hooks to take effect.\n";
  } else {
    out << "\nNo hooks installed. Make sure Claude Code is set up and try again.\n";
  }
}

Result<bool> check_hooks(std::ostream& out) {
  struct Config {
    const char* name;
    std::optional<std::string> path;
  };
  const Config configs[] = {{"Claude Code", find_claude_settings()},
                            {"Cursor", find_cursor_settings()}};
  bool outdated = false;
  for (const Config& c : configs) {
    const std::string name = pad_right(c.name, 12);
    if (!c.path) {
      out << "  -  " << name << "  not installed\n";
      continue;
    }
    if (!path_exists(*c.path)) {
      out << "  -  " << name << "  config missing\n";
      continue;
    }
    auto text = fs::read_file(*c.path);
    if (!text.ok()) return text.error().context("reading " + *c.path);
    auto doc = parse_json(*text);
    if (!doc.ok()) return doc.error().context("parsing " + *c.path);
    std::string schema = "unknown";
    if (doc->is_object()) {
      auto it = doc->find("_vellumtide_hook_schema");
      if (it != doc->end() && it->is_string()) schema = it->get<std::string>();
    }
    if (schema == kHookSchema) {
      out << "  " << kTick << " " << name << "  schema " << clean_text(schema) << " (current)\n";
    } else {
      out << "  " << kCross << " " << name << "  schema " << clean_text(schema) << " — expected "
          << kHookSchema << " (run: vellumtide install-hooks)\n";
      outdated = true;
    }
  }
  return outdated;
}

Status rollback_hooks(const std::string& agent, std::ostream& out) {
  const std::string which = lower_ascii(agent);
  std::optional<std::string> path;
  if (which == "claude-code" || which == "claude") {
    path = find_claude_settings();
  } else if (which == "cursor") {
    path = find_cursor_settings();
  } else {
    return Error("unknown agent '" + agent + "'. try: claude, cursor");
  }
  if (!path) return Error("config path not found for '" + agent + "'");

  const sfs::path settings(*path);
  if (!settings.has_parent_path()) return Error("config has no parent dir");
  const std::string name = settings.filename().string();
  if (name.empty()) return Error("config has no filename");

  auto entries = fs::list_names(settings.parent_path().string());
  if (!entries.ok()) return entries.error();
  std::vector<sfs::path> candidates;
  for (const std::string& entry : *entries) {
    if (valid_utf8(entry) && entry.rfind(name, 0) == 0 &&
        entry.find(".backup.") != std::string::npos) {
      candidates.push_back(settings.parent_path() / entry);
    }
  }
  if (candidates.empty()) {
    return Error("no backup found for " + agent + " — nothing to roll back");
  }
  // Newest first.
  std::sort(candidates.begin(), candidates.end(), [](const sfs::path& a, const sfs::path& b) {
    return backup_order(b.filename().string()) < backup_order(a.filename().string());
  });

  // A backup cut short (an older version could leave one) or a copy of
  // settings that never parsed (install backs up before it reads) would
  // replace the user's settings with nothing usable: such backups are passed
  // over for the newest one that parses.
  struct PassedOver {
    std::string path;
    std::string reason;
  };
  std::vector<PassedOver> passed_over;
  std::optional<std::string> restored;
  for (const sfs::path& candidate : candidates) {
    auto content = fs::read_file(candidate.string());
    if (!content.ok()) {
      passed_over.push_back({candidate.string(), content.error().message()});
      continue;
    }
    if (auto parsed = parse_json(*content); !parsed.ok()) {
      passed_over.push_back({candidate.string(), "not valid JSON: " + parsed.error().message()});
      continue;
    }
    if (Status s = replace_settings(*path, *content); !s.ok()) {
      return s.error().context("restoring to " + *path);
    }
    restored = candidate.string();
    break;
  }
  if (!restored) {
    // One cause per backup, newest first.
    Error none(passed_over.back().path + ": " + passed_over.back().reason);
    for (auto it = passed_over.rbegin() + 1; it != passed_over.rend(); ++it) {
      none = none.context(it->path + ": " + it->reason);
    }
    return none.context("no backup for " + agent + " is valid JSON; settings left unchanged");
  }
  out << "  " << kTick << " " << agent << " hooks rolled back from " << *restored << "\n";
  for (const PassedOver& skipped : passed_over) {
    out << "    passed over newer backup " << skipped.path << " (" << clean_text(skipped.reason)
        << ")\n";
  }
  return ok_status();
}

Result<bool> remove_claude_hooks() {
  const std::string path = claude_settings_path();
  if (!path_exists(path)) return false;
  auto text = fs::read_file(path);
  if (!text.ok()) return text.error();
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return parsed.error();
  json doc = std::move(*parsed);
  if (!doc.is_object()) return false;
  auto hooks_it = doc.find("hooks");
  if (hooks_it == doc.end() || !hooks_it->is_object() || hooks_it->empty()) return false;
  json& hooks = *hooks_it;

  bool removed = false;
  for (const char* event : {"SessionStart", "SessionEnd"}) {
    auto it = hooks.find(event);
    if (it == hooks.end()) continue;
    if (it->is_array()) {
      json kept = json::array();
      bool removed_here = false;
      for (const auto& element : *it) {
        if (json_mentions_tool(element)) {
          removed_here = true;
        } else {
          kept.push_back(element);
        }
      }
      if (!removed_here) continue;
      removed = true;
      if (kept.empty()) {
        hooks.erase(it);
      } else {
        *it = std::move(kept);
      }
    } else if (json_mentions_tool(*it)) {
      hooks.erase(it);
      removed = true;
    }
  }
  if (!removed) return false;

  auto out = written_form(doc);
  if (!out.ok()) return out.error();
  if (Status s = replace_settings(path, *out); !s.ok()) return s.error();
  return true;
}

bool claude_hooks_present() {
  auto text = fs::read_file(claude_settings_path());
  if (!text.ok()) return false;
  auto doc = parse_json(*text);
  if (!doc.ok() || !doc->is_object()) return false;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return false;
  auto start = hooks->find("SessionStart");
  return start != hooks->end() && json_mentions_tool(*start);
}

}  // namespace vt::cli
