/*
 * Turns parsed JSON arrays and audit entries into plain text for the terminal. Each table renderer
 * writes a header and a dashed rule, then walks its array once and joins the cells of each element
 * with columns(). Members are looked up through member() and checked for their type before use, so
 * a missing or mistyped value ends in a fallback instead of an exception. Strings pass through
 * clean_text before they are padded or cut, so widths are counted on the text that is printed.
 * render_export takes another path: it dumps the JSON itself and escapes what the writer leaves
 * raw.
 */
#include "cli/tables.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "cli/output.h"

namespace vt::cli {
namespace {

using nlohmann::json;

// The pointer refers into `object` and is good only while that value lives unchanged. A JSON null
// gives a non-null pointer, so callers must still check the type.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string counts as present and does not bring in the fallback. The fallback itself is not
// cleaned.
std::string text_or(const json& object, const char* key, std::string_view fallback) {
  auto value = json_string(object, key);
  return value ? clean_text(*value) : std::string(fallback);
}

// Unix milliseconds as local time, or `fallback` when missing.
std::string time_or(const json& object, const char* key, std::string_view fallback) {
  auto ms = json_i64(object, key);
  return ms ? format_local_datetime(*ms / 1000) : std::string(fallback);
}

// The two blanks are added whatever the cell's length, so a cell wider than its column keeps a gap
// and pushes the rest of the line right.
std::string columns(std::initializer_list<std::string> cells) {
  std::string line;
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) line += "  ";
    line += cell;
    first = false;
  }
  return line + "\n";
}

std::string rule(std::size_t dashes) {
  return std::string(dashes, '-') + "\n";
}

// "{minutes}m{seconds}s" of a span in milliseconds, truncated toward zero.
std::string duration_text(std::int64_t started_ms, std::int64_t ended_ms) {
  // 128-bit: the difference of two 64-bit instants always fits.
  const __int128 d = static_cast<__int128>(ended_ms) - started_ms;
  // Minutes are not folded into hours, and both parts carry the sign: 7503000 ms gives 125m3s,
  // -4000 ms gives 0m-4s. Even the widest span divided by 60000 fits in 64 bits, so the casts lose
  // nothing.
  const auto minutes = static_cast<std::int64_t>(d / 60000);
  const auto seconds = static_cast<std::int64_t>((d / 1000) % 60);
  return std::to_string(minutes) + "m" + std::to_string(seconds) + "s";
}

// DEL and raw C1 control characters can only stand inside JSON strings (the
// writer escapes the C0 ones); written as \u escapes they mean the same and
// cannot reach the terminal.
std::string escape_controls(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Zero stands in past the end. It lies outside 0x80 to 0x9F, so a final 0xC2 is copied as it
    // is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (b == 0x7F) {
      out += "\\u007f";
      continue;
    }
    if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xF];
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// The string comes back as stored, control characters included; text_or does the cleaning.
std::optional<std::string> json_string(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> json_i64(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so these are handled first. Otherwise
  // 9223372036854775808 would wrap to a negative number instead of being refused.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Only a JSON true counts; the number 1 or the text "true" reads as false.
bool json_is_true(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string render_devices_table(const json& rows) {
  std::string out = columns({pad_right("Device ID", 36), pad_right("Name", 20), "Last seen"});
  out += rule(70);
  // An element that is no object still prints a line, made of the three fallbacks.
  for (const auto& row : rows) {
    out +=
        columns({pad_right(text_or(row, "device_id", "-"), 36),
                 pad_right(text_or(row, "name", "-"), 20), time_or(row, "last_seen_at", "never")});
  }
  return out;
}

std::string render_sessions_table(const json& rows) {
  std::string out =
      columns({pad_right("ID", 8), pad_right("Started", 19), pad_right("Duration", 8), "Source"});
  out += rule(65);
  for (const auto& row : rows) {
    const auto started = json_i64(row, "started_at");
    const auto ended = json_i64(row, "ended_at");
    // A duration needs both instants as integers; a null ended_at, for example, shows "active".
    const std::string duration = started && ended ? duration_text(*started, *ended) : "active";
    out += columns({cut_chars(text_or(row, "session_id", "-"), 8),
                    pad_right(time_or(row, "started_at", ""), 19), pad_right(duration, 8),
                    text_or(row, "trigger_source", "-")});
  }
  return out;
}

std::string render_triggers_table(const json& rows) {
  std::string out = columns({pad_right("Process", 20), pad_right("Grace(s)", 8), "Enabled"});
  out += rule(40);
  for (const auto& row : rows) {
    const json* grace = member(row, "grace_s");
    // Shown when grace_s is missing, negative, fractional or no number. Zero is a real value and
    // is kept.
    std::string grace_text = "30";
    if (grace != nullptr && grace->is_number_unsigned()) {
      grace_text = std::to_string(grace->get<std::uint64_t>());
    } else if (grace != nullptr && grace->is_number_integer() && grace->get<std::int64_t>() >= 0) {
      grace_text = std::to_string(grace->get<std::int64_t>());
    }
    out += columns({pad_right(text_or(row, "process", "-"), 20), pad_right(grace_text, 8),
                    json_is_true(row, "enabled") ? "yes" : "no"});
  }
  return out;
}

bool blocklist_entry_unlisted(const json& entry) {
  const json* listed = member(entry, "listed");
  return listed != nullptr && listed->is_boolean() && !listed->get<bool>();
}

std::string render_blocklist_table(const json& domains, bool show_status, bool names_unknown) {
  const std::string none = "\u2014";
  std::string out = columns({pad_right("Domain", 32), "Status"});
  out += rule(50);
  for (const auto& entry : domains) {
    std::string status = none;
    // The order sets the precedence. An unlisted entry keeps its own words whatever the two flags
    // say, and names_unknown outranks show_status. Below, whitelisted is tested before active, so
    // an entry with both says "whitelisted"; one with neither keeps the dash.
    if (blocklist_entry_unlisted(entry)) {
      status =
          "blocking (removed from the list \u2014 leaves the hosts file when the helper "
          "accepts)";
    } else if (names_unknown) {
      status = "unknown";
    } else if (show_status) {
      if (json_is_true(entry, "whitelisted")) {
        status = "whitelisted";
      } else if (json_is_true(entry, "active")) {
        status = "blocking";
      }
    }
    out += columns({pad_right(text_or(entry, "domain", "-"), 32), status});
  }
  return out;
}

std::string render_errors_table(const json& rows) {
  std::string out = columns(
      {pad_right("Event", 30), pad_right("Source", 15), pad_right("Count", 6), "Last seen"});
  out += rule(75);
  for (const auto& row : rows) {
    // A missing count prints 0 while a negative one prints as it stands; a missing last_seen
    // leaves the last cell empty.
    out += columns({pad_right(text_or(row, "event", "-"), 30),
                    pad_right(text_or(row, "source", "-"), 15),
                    pad_right(std::to_string(json_i64(row, "count").value_or(0)), 6),
                    time_or(row, "last_seen", "")});
  }
  return out;
}

std::string render_audit(const std::vector<AuditEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += columns({format_local_datetime(entry.timestamp / 1000),
                    pad_right(clean_text(entry.operation), 12),
                    entry.session_id ? cut_chars(clean_text(*entry.session_id), 8) : "-",
                    entry.detail ? clean_text(*entry.detail) : ""});
  }
  return out;
}

std::string render_export(const json& data) {
  // With `replace`, invalid UTF-8 becomes U+FFFD instead of making dump() throw. Text beyond ASCII
  // is left unescaped (the `false`), which is why DEL and C1 still need escape_controls
  // afterwards.
  return escape_controls(data.dump(2, ' ', false, json::error_handler_t::replace)) + "\n";
}

}  // namespace vt::cli
