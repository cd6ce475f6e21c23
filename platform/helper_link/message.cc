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
  for (const auto& [key, value] : d.entries()) {
    std::visit([&](const auto& v) { j[key] = v; }, value);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Dictionary> decode_body(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(lossy_utf8(body));
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("malformed message: ") + e.what());
  }
  if (!j.is_object()) return Error("malformed message: not a JSON object");
  Dictionary d;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) {
      d.set_string(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      d.set_bool(key, value.get<bool>());
    } else if (value.is_array()) {
      StringArray items;
      bool all_strings = true;
      for (const auto& item : value) {
        if (!item.is_string()) {
          all_strings = false;
          break;
        }
        items.push_back(item.get<std::string>());
      }
      if (all_strings) d.set_string_array(key, std::move(items));
    }
  }
  return d;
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
