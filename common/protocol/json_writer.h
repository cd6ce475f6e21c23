// Compact JSON output for the control protocol: no whitespace anywhere,
// strings with escapes only for the quotation mark, the reverse solidus and
// control characters, everything else as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vt::json {

// Appends `s` as a JSON string. Bytes that are not well-formed UTF-8 are
// written as U+FFFD so that the output is always valid JSON.
void write_string(std::string_view s, std::string* out);

// Appends any nlohmann value; objects come out with their keys in byte
// order. Non-finite doubles are written as null.
void write_value(const nlohmann::json& value, std::string* out);

// Builds one object member by member: {"a":1,"b":"x"}.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  void key(std::string_view name);
  void string(std::string_view name, std::string_view value);
  void boolean(std::string_view name, bool value);
  void integer(std::string_view name, int64_t value);
  void unsigned_integer(std::string_view name, uint64_t value);
  void null(std::string_view name);
  // A member whose value was already written as JSON text.
  void raw(std::string_view name, std::string_view json);
  void end() { out_->push_back('}'); }

 private:
  std::string* out_;
  bool first_ = true;
};

}  // namespace vt::json
