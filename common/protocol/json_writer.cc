/*
 * Writes compact JSON by appending to a string the caller supplies, so nested values and
 * successive members build one buffer without temporaries. write_value walks a generic tree
 * recursively, while ObjectWriter emits members one at a time in call order; both send their texts
 * through write_string for escaping. Each ObjectWriter member starts with key, which places the
 * comma and the name before the value is appended.
 */
#include "common/protocol/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/protocol/utf8_scan.h"
#include "common/utf8.h"

namespace vt::json {
namespace {

template <typename Int>
void append_integer(Int v, std::string* out) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

}  // namespace

void write_string(std::string_view s, std::string* out) {
  static const char* hex = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out->append("\\\"");
    } else if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c == '\b') {
      out->append("\\b");
    } else if (c == '\f') {
      out->append("\\f");
    } else if (c < 0x20) {
      out->append("\\u00");
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 0xF]);
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else {
      const size_t len = utf8_sequence_length(s.substr(i));
      if (len == 0) {
        // Each offending byte becomes one U+FFFD, and scanning resumes at the very next byte, so
        // valid text after it survives.
        out->append("\xEF\xBF\xBD");
        ++i;
        continue;
      }
      out->append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
  }
  out->push_back('"');
}

void write_value(const nlohmann::json& v, std::string* out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out->append("null");
      return;
    case T::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      append_integer(v.get<int64_t>(), out);
      return;
    case T::number_unsigned:
      append_integer(v.get<uint64_t>(), out);
      return;
    case T::number_float: {
      const double d = v.get<double>();
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(d)) {
        out->append("null");
        return;
      }
      out->append(v.dump());
      return;
    }
    case T::string:
      write_string(v.get_ref<const std::string&>(), out);
      return;
    case T::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out->push_back(',');
        first = false;
        write_value(item, out);
      }
      out->push_back(']');
      return;
    }
    case T::object: {
      // nlohmann's object is a std::map: iteration is in byte order of keys.
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out->push_back(',');
        first = false;
        write_string(key, out);
        out->push_back(':');
        write_value(item, out);
      }
      out->push_back('}');
      return;
    }
  }
}

void ObjectWriter::key(std::string_view name) {
  // The comma goes before every member but the first, so no trailing comma needs removing at the
  // end.
  if (!first_) out_->push_back(',');
  first_ = false;
  write_string(name, out_);
  out_->push_back(':');
}

void ObjectWriter::string(std::string_view name, std::string_view value) {
  // Under kRefuse the name of the first member with invalid UTF-8 is remembered, and later ones do
  // not replace it. The member is still written, with replacement characters, so the output stays
  // well-formed and the refusal is a matter of checking the recorded name.
  if (bad_utf8_ == BadUtf8::kRefuse && refused_member_.empty() && !is_valid_utf8(value)) {
    refused_member_ = std::string(name);
  }
  key(name);
  write_string(value, out_);
}

void ObjectWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_->append(value ? "true" : "false");
}

void ObjectWriter::integer(std::string_view name, int64_t value) {
  key(name);
  append_integer(value, out_);
}

void ObjectWriter::unsigned_integer(std::string_view name, uint64_t value) {
  key(name);
  append_integer(value, out_);
}

void ObjectWriter::null(std::string_view name) {
  key(name);
  out_->append("null");
}

// The text is appended as it stands, so it must already be one complete JSON value.
void ObjectWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  out_->append(json);
}

}  // namespace vt::json
