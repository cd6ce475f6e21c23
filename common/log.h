// Structured log lines on standard output:
//   " INFO vellumtided::session: session started session_id=... source=manual"
// Level filter from VELLUMTIDE_LOG / VELLUMTIDE_ENV, colour unless NO_COLOR.
// Control characters (below 0x20) in messages and field values are written
// escaped ("\n", "\r", "\t", "\x1b" ...) so that no input can forge a line.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// One key=value field, value in its plain display form.
struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <std::integral I>
  Field(std::string_view n, I v) : name(n), value(format_integer(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}

  std::string name;
  std::string value;

 private:
  template <std::integral I>
  static std::string format_integer(I v) {
    if constexpr (std::is_same_v<I, bool>) {
      return v ? "true" : "false";
    } else {
      return std::to_string(v);
    }
  }
};

// Reads VELLUMTIDE_ENV, VELLUMTIDE_LOG and NO_COLOR and installs the filter.
// Directives that do not parse are reported on standard error and skipped.
void init_from_env();

// The three variables as read (none = unset or, for VELLUMTIDE_ENV and
// VELLUMTIDE_LOG, not valid UTF-8).
struct EnvSettings {
  std::optional<std::string> vellumtide_env;
  std::optional<std::string> vellumtide_log;
  std::optional<std::string> no_color;
};

// Installs the filter and colour choice from `env`; returns the directives
// that did not parse (skipped). init_from_env() is this plus the warnings.
std::vector<std::string> init(const EnvSettings& env);

// True when a line of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one whole line (when enabled).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::kError, target, message, fields);
}

// Tests: capture whole lines (each without its line end) instead of writing
// them to standard output; an empty function restores standard output.
void set_output_for_test(std::function<void(const std::string&)> sink);

}  // namespace vt::log
