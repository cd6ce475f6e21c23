#include "platform/helper_link/message.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace vt::helper_link {
namespace {

// Replaces every malformed UTF-8 sequence with U+FFFD. Inside a JSON text
// raw bytes at or above 0x80 can only stand in strings, so this never
// changes the structure.
std::string lossy_utf8(std::string_view in) {
  if (is_valid_utf8(in)) return std::string(in);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (const auto decoded = decode_utf8_at(in, i)) {
      out.append(in.substr(i, decoded->second));
      i += decoded->second;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Builds the dictionary while parsing, keeping only members of the link's
// types: nothing else is ever stored, so a body of deep nesting or many
// numbers costs no more memory than its own text.
struct BodyReader {
  Dictionary out;
  std::string failure;

  // 0 before the top object; 1 inside it; 2 inside a member's array; deeper
  // levels only counted while a member of another type is skipped.
  size_t depth = 0;
  std::string member;
  StringArray items;
  bool items_ok = true;

  bool top_level_value() {
    failure = "not a JSON object";
    return false;
  }
  // A member of a type the link does not carry reads as missing; a later
  // duplicate replaces an earlier one, as in the whole-document reading.
  void drop_member() { out.erase(member); }

  bool scalar_member() {
    if (depth == 0) return top_level_value();
    if (depth == 1) drop_member();
    if (depth == 2) items_ok = false;
    return true;
  }

  bool null() { return scalar_member(); }
  bool boolean(bool v) {
    if (depth == 1) {
      out.set_bool(member, v);
      return true;
    }
    return scalar_member();
  }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar_member(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar_member(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return scalar_member(); }
  bool binary(nlohmann::json::binary_t&) { return scalar_member(); }
  bool string(std::string& v) {
    if (depth == 1) {
      out.set_string(member, std::move(v));
      return true;
    }
    if (depth == 2 && items_ok) {
      items.push_back(std::move(v));
      return true;
    }
    return scalar_member();
  }
  bool key(std::string& k) {
    if (depth == 1) member = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (depth == 1) {
      drop_member();
      items_ok = false;  // its strings are not an array's items
    }
    if (depth == 2) items_ok = false;
    ++depth;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth == 0) return top_level_value();
    if (depth == 1) {
      items.clear();
      items_ok = true;
    } else if (depth == 2) {
      items_ok = false;
    }
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    if (depth == 1) {
      if (items_ok) {
        out.set_string_array(member, std::move(items));
      } else {
        drop_member();
      }
      items = {};
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    failure = e.what();
    return false;
  }
};

}  // namespace

std::optional<std::string> Dictionary::get_string(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<bool> Dictionary::get_bool(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

std::optional<StringArray> Dictionary::get_string_array(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (const auto* a = std::get_if<StringArray>(&it->second)) return *a;
  return std::nullopt;
}

std::string encode_body(const Dictionary& d) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& entry : d.entries()) {
    const std::string& key = entry.first;
    std::visit([&](const auto& v) { j[key] = v; }, entry.second);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Dictionary> decode_body(std::string_view body) {
  BodyReader reader;
  const std::string text = lossy_utf8(body);
  bool done = false;
  try {
    done = nlohmann::json::sax_parse(text, &reader);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("malformed message: ") + e.what());
  }
  if (!done) {
    return Error(reader.failure.empty() ? "malformed message: not a JSON object"
                                        : "malformed message: " + reader.failure);
  }
  return std::move(reader.out);
}

std::string frame_header(size_t size) {
  const auto n = static_cast<uint32_t>(size);
  std::string h(4, '\0');
  h[0] = static_cast<char>((n >> 24) & 0xFF);
  h[1] = static_cast<char>((n >> 16) & 0xFF);
  h[2] = static_cast<char>((n >> 8) & 0xFF);
  h[3] = static_cast<char>(n & 0xFF);
  return h;
}

uint32_t frame_length(const unsigned char header[4]) {
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
         uint32_t{header[3]};
}

}  // namespace vt::helper_link
