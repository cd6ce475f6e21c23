/*
 * Reads typed values out of parsed JSON. Each reader checks the value's kind, writes the result
 * and returns true, or hands a message to r_.fail and returns its result.
 */
#include "agent/triggers/feed_json.h"

namespace vt::feed_json {

bool Document::missing(std::string_view name) {
  return r_.fail("missing field `" + std::string(name) + "`");
}

bool Document::invalid_type(const json::Value& v, std::string_view expected) {
  return r_.fail("invalid type: " + json::describe(v) + ", expected " + std::string(expected));
}

bool Document::string(const json::Value& v, std::string* out) {
  if (v.kind != json::Value::Kind::kString) return invalid_type(v, "a string");
  *out = v.text;
  return true;
}

bool Document::optional_string(const json::Value& v, std::optional<std::string>* out) {
  if (v.kind == json::Value::Kind::kNull) {
    out->reset();
    return true;
  }
  // The emplace runs before the kind check, so after a wrong kind *out holds an empty string, not
  // none.
  return string(v, &out->emplace());
}

bool Document::boolean(const json::Value& v, bool* out) {
  if (v.kind != json::Value::Kind::kBool) return invalid_type(v, "a boolean");
  *out = v.boolean;
  return true;
}

bool Document::unsigned_int(const json::Value& v, uint64_t max, std::string_view expected,
                            uint64_t* out) {
  if (v.kind != json::Value::Kind::kNumber || !v.integer || !v.fits_u64) {
    return invalid_type(v, expected);
  }
  // A negative zero has magnitude 0 and is accepted as 0. With max 255, both 300 and -1 are
  // refused here.
  if ((v.negative && v.magnitude != 0) || v.magnitude > max) {
    return r_.fail("invalid value: " + json::describe(v) + ", expected " + std::string(expected));
  }
  *out = v.magnitude;
  return true;
}

}  // namespace vt::feed_json
