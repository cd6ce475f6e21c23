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

// What a writer does with text that is not well-formed UTF-8: replies repair
// it (stored text must still reach the tool); requests refuse it, because a
// repaired name, domain or secret would be stored as something nobody typed.
enum class BadUtf8 { kReplace, kRefuse };

// Appends any nlohmann value; objects come out with their keys in byte
// order. Non-finite doubles are written as null.
void write_value(const nlohmann::json& value, std::string* out);

// Builds one object member by member: {"a":1,"b":"x"}.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string* out, BadUtf8 bad_utf8 = BadUtf8::kReplace)
      : out_(out), bad_utf8_(bad_utf8) {
    out_->push_back('{');
  }
  void key(std::string_view name);
  void string(std::string_view name, std::string_view value);
  void boolean(std::string_view name, bool value);
  void integer(std::string_view name, int64_t value);
  void unsigned_integer(std::string_view name, uint64_t value);
  void null(std::string_view name);
  // A member whose value was already written as JSON text.
  void raw(std::string_view name, std::string_view json);
  void end() { out_->push_back('}'); }

  // With BadUtf8::kRefuse: the name of the first member whose string value
  // was not well-formed UTF-8 (its value was written repaired), else empty.
  const std::string& refused_member() const { return refused_member_; }

 private:
  std::string* out_;
  BadUtf8 bad_utf8_;
  bool first_ = true;
  std::string refused_member_;
};

}  // namespace vt::json
