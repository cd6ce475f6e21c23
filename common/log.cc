/*
 * Decides which log events pass, formats them as single lines and hands them to standard output or
 * to a test's sink. init() parses its settings into a fresh Config and then installs it under
 * g_mu; write() holds the same mutex while it checks the filter, builds the line and emits it.
 * Before any call to init() the defaults apply: info and above, in colour.
 */
#include "common/log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/utf8.h"

namespace vt::log {
namespace {

// Filter levels: an event passes when its level is at least the filter's.
// kOff lies above every event level.
constexpr int kOff = 5;

// Relies on the order of Level, from kTrace = 0 to kError = 4. A level added to the enum also
// needs kOff raised to stay above them all.
int rank(Level level) {
  return static_cast<int>(level);
}

// The level is an int rather than a Level because it may also be kOff.
struct TargetDirective {
  std::string target;
  int level;
};

struct Config {
  int default_level = rank(Level::kInfo);
  std::vector<TargetDirective> targets;
  bool color = true;
};

// Guards g_config and g_sink. It is not recursive, so code running under it must not call back
// into this module's locking functions.
std::mutex g_mu;
Config g_config;
// Called with g_mu held, so a sink that logs would deadlock. Empty means standard output.
std::function<void(const std::string&)> g_sink;

// Lowercases ASCII letters by hand, so the result does not depend on the locale. Nothing is
// trimmed: in "a= debug" the level text is " debug", which is no level, and init() rejects the
// directive.
std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) {
    lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (lower == "trace") return rank(Level::kTrace);
  if (lower == "debug") return rank(Level::kDebug);
  if (lower == "info") return rank(Level::kInfo);
  if (lower == "warn") return rank(Level::kWarn);
  if (lower == "error") return rank(Level::kError);
  if (lower == "off") return kOff;
  return std::nullopt;
}

// A module path: identifiers joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  size_t i = 0;
  // Each round takes one identifier and then needs the end or "::". "a::" fails because the next
  // round finds no identifier, and "a:b" because ":b" is not the separator.
  for (;;) {
    size_t start = i;
    // isalnum() is undefined for negative values, which a plain char may hold for bytes from 0x80
    // up, hence the cast.
    while (i < t.size() &&
           (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-')) {
      ++i;
    }
    if (i == start) return false;
    if (i == t.size()) return true;
    if (t.substr(i, 2) != "::") return false;
    i += 2;
  }
}

// A prefix counts only at a module boundary: "a::b" matches "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The caller holds g_mu when `c` is g_config, as `best` points into its targets.
bool enabled_locked(const Config& c, Level level, std::string_view target) {
  const TargetDirective* best = nullptr;
  for (const auto& d : c.targets) {
    // The longest match wins wherever it stands in the list. Two matches of equal length are the
    // same target given twice, and >= lets the later one win: "x=warn,x=debug" gives debug.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return rank(level) >= (best ? best->level : c.default_level);
}

// Bytes from 0x20 up, including 0x7f and those of UTF-8 sequences, pass unchanged.
void append_escaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    // With a signed char, bytes from 0x80 up would compare below 0x20 and UTF-8 text would be
    // escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // High half first: 0x1b gives '1' and then 'b'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Padded to five characters so that the targets line up.
const char* level_text(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return " INFO";
    case Level::kWarn:
      return " WARN";
    case Level::kError:
      return "ERROR";
  }
  return "ERROR";
}

const char* level_color(Level level) {
  switch (level) {
    case Level::kTrace:
      return "\x1b[35m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kError:
      return "\x1b[31m";
  }
  return "";
}

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";

// Adds no line end, since a sink receives the line without one. Targets and field names are
// escaped like messages and values.
std::string format_line(bool color, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  if (color) {
    line += level_color(level);
    line += level_text(level);
    line += kReset;
    line += ' ';
    line += kDim;
    append_escaped(line, target);
    line += ':';
    line += kReset;
  } else {
    line += level_text(level);
    line += ' ';
    append_escaped(line, target);
    line += ':';
  }
  line += ' ';
  append_escaped(line, message);
  for (const Field& f : fields) {
    line += ' ';
    if (color) {
      line += kItalic;
      append_escaped(line, f.name);
      line += kReset;
      line += kDim;
      line += '=';
      line += kReset;
    } else {
      append_escaped(line, f.name);
      line += '=';
    }
    append_escaped(line, f.value);
  }
  return line;
}

// Unset and invalid UTF-8 look the same to the caller. NO_COLOR is tested only for being empty, so
// its bytes need no check.
std::optional<std::string> env_text(const char* name, bool require_utf8) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (require_utf8 && !is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

// Replaces the previous filter completely; no directive from an earlier call survives.
std::vector<std::string> init(const EnvSettings& env) {
  Config c;
  c.default_level = (env.vellumtide_env && *env.vellumtide_env == "dev") ? rank(Level::kDebug)
                                                                         : rank(Level::kInfo);
  c.color = !(env.no_color && !env.no_color->empty());

  std::vector<std::string> rejected;
  if (env.vellumtide_log) {
    std::string_view rest = *env.vellumtide_log;
    while (true) {
      size_t comma = rest.find(',');
      // After the last comma `comma` is npos, and substr() then takes all that is left. Empty
      // pieces, as in "a,,b", are skipped without being reported.
      std::string_view d = rest.substr(0, comma);
      // Blanks around a directive are not part of it.
      while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
      while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
      if (!d.empty()) {
        // Splits at the first '=', so "a=b=c" has the level text "b=c" and is rejected.
        size_t eq = d.find('=');
        if (eq == std::string_view::npos) {
          if (parse_level(d)) {
            // A bare level: replaced by the default level, below.
          } else if (valid_target(d)) {
            c.targets.push_back({std::string(d), rank(Level::kTrace)});
          } else {
            rejected.emplace_back(d);
          }
        } else {
          std::string_view target = d.substr(0, eq);
          std::optional<int> level = parse_level(d.substr(eq + 1));
          if (level && valid_target(target)) {
            c.targets.push_back({std::string(target), *level});
          } else {
            rejected.emplace_back(d);
          }
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  // Locked only for the swap, so threads that log see the old filter or the new one, never a
  // half-built one.
  std::lock_guard<std::mutex> g(g_mu);
  g_config = std::move(c);
  return rejected;
}

void init_from_env() {
  EnvSettings env;
  env.vellumtide_env = env_text("VELLUMTIDE_ENV", true);
  env.vellumtide_log = env_text("VELLUMTIDE_LOG", true);
  env.no_color = env_text("NO_COLOR", false);
  for (const std::string& d : init(env)) {
    // The directive is text from the environment, so its control characters are escaped before it
    // reaches the terminal.
    std::string escaped;
    append_escaped(escaped, d);
    std::fprintf(stderr, "warning: ignoring invalid log directive `%s` in VELLUMTIDE_LOG\n",
                 escaped.c_str());
  }
}

// The answer can be outdated once the lock is released; write() makes its own check.
bool enabled(Level level, std::string_view target) {
  std::lock_guard<std::mutex> g(g_mu);
  return enabled_locked(g_config, level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::lock_guard<std::mutex> g(g_mu);
  // Checked under the lock that also covers the output, so filter and colour come from the same
  // Config.
  if (!enabled_locked(g_config, level, target)) return;
  std::string line = format_line(g_config.color, level, target, message, fields);
  if (g_sink) {
    g_sink(line);
    return;
  }
  // The whole line goes out in one piece, then is flushed, all under the lock,
  // so lines from different threads never interleave.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void set_output_for_test(std::function<void(const std::string&)> sink) {
  // Waits for a write in progress, so the old sink is no longer running when this returns.
  std::lock_guard<std::mutex> g(g_mu);
  g_sink = std::move(sink);
}

}  // namespace vt::log
