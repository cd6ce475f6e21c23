/*
 * Turns parsed JSON values into typed C++ values, refusing a wrong kind instead of converting it.
 * The readers report through invalid_type() and invalid_value(), which word the message and pass
 * it to r_.fail(). The output is assigned only after the checks succeed.
 */
#include "common/protocol/struct_reader.h"

namespace vt::json {

bool StructReader::missing(std::string_view name) {
  return r_.fail("missing field `" + std::string(name) + "`");
}

bool StructReader::invalid_type(const Value& v, std::string_view expected) {
  return r_.fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

bool StructReader::invalid_value(const Value& v, std::string_view expected) {
  return r_.fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

bool StructReader::string(const Value& v, std::string* out) {
  if (v.kind != Value::Kind::kString) return invalid_type(v, "a string");
  *out = v.text;
  return true;
}

bool StructReader::optional_string(const Value& v, std::optional<std::string>* out) {
  if (v.kind == Value::Kind::kNull) {
    out->reset();
    return true;
  }
  return string(v, &out->emplace());
}

bool StructReader::boolean(const Value& v, bool* out) {
  if (v.kind != Value::Kind::kBool) return invalid_type(v, "a boolean");
  *out = v.boolean;
  return true;
}

bool StructReader::unsigned_int(const Value& v, uint64_t max, std::string_view expected,
                                uint64_t* out) {
  if (v.kind != Value::Kind::kNumber || !v.integer || !v.fits_u64) {
    return invalid_type(v, expected);
  }
  // Negative zero passes and gives 0. With a max of 4294967295, 4294967296 is refused as a value,
  // not as a type.
  if ((v.negative && v.magnitude != 0) || v.magnitude > max) return invalid_value(v, expected);
  *out = v.magnitude;
  return true;
}

bool StructReader::signed_int(const Value& v, int64_t* out) {
  if (v.kind != Value::Kind::kNumber || !v.integer || !v.fits_u64) return invalid_type(v, "i64");
  // Negative numbers reach one further: 2^63 against 2^63 - 1. For -2^63 the unsigned subtraction
  // wraps to 2^63, which the cast turns into INT64_MIN without signed overflow.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (v.negative ? 1 : 0);
  if (v.magnitude > limit) return invalid_value(v, "i64");
  *out = v.negative ? static_cast<int64_t>(0 - v.magnitude) : static_cast<int64_t>(v.magnitude);
  return true;
}

}  // namespace vt::json
