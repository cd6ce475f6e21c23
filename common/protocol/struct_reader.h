// Strict reading of a JSON document into records: unknown members are
// skipped, a known member given twice fails ("duplicate field `version`"), a
// missing required one fails ("missing field `version`"), a value of the
// wrong type or out of range fails the whole document. Errors carry the
// position in the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/protocol/json_reader.h"

namespace vt::json {

class StructReader {
 public:
  explicit StructReader(std::string_view body) : r_(body) {}

  // The document's one value.
  bool read_root(Value* out) { return r_.read_value(out, kMaxDepth); }
  // Only white space may follow the value.
  bool finish() { return r_.expect_end(); }
  const Error& error() const { return r_.error(); }

  // Walks the members of `obj` (which must be an object, else "invalid
  // type: ..., expected {what}") in order; `take(i, value)` reads a member
  // named names[i]; seen[i] records which were there.
  template <size_t N, typename Take>
  bool members(const Value& obj, std::string_view what, const std::string_view (&names)[N],
               bool (&seen)[N], Take take) {
    if (obj.kind != Value::Kind::kObject) return invalid_type(obj, what);
    for (const auto& [key, value] : obj.members) {
      for (size_t i = 0; i < N; ++i) {
        if (key != names[i]) continue;
        if (seen[i]) return r_.fail("duplicate field `" + key + "`");
        seen[i] = true;
        if (!take(i, value)) return false;
      }
    }
    return true;
  }

  bool missing(std::string_view name);
  // "invalid type: {found}, expected {expected}"
  bool invalid_type(const Value& v, std::string_view expected);
  // "invalid value: {found}, expected {expected}": right type, out of range.
  bool invalid_value(const Value& v, std::string_view expected);

  bool string(const Value& v, std::string* out);
  // Null or missing reads as none.
  bool optional_string(const Value& v, std::optional<std::string>* out);
  bool boolean(const Value& v, bool* out);
  // A non-negative integer up to `max`; `expected` names the type ("u8").
  bool unsigned_int(const Value& v, uint64_t max, std::string_view expected, uint64_t* out);
  // Any integer that fits 64 bits signed ("i64").
  bool signed_int(const Value& v, int64_t* out);

 private:
  Reader r_;
};

}  // namespace vt::json
