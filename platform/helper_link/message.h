// Messages of the helper link: typed dictionaries of strings, booleans and
// arrays of strings, and what a synchronous send returns (the peer's reply
// dictionary or an error object). On the wire one message is one frame: a
// 4-byte big-endian length, then a compact JSON object, at most 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vt::helper_link {

// Largest frame body (the JSON text) either side sends or accepts.
inline constexpr size_t kMaxFrameBytes = 1024 * 1024;

using StringArray = std::vector<std::string>;
using Value = std::variant<std::string, bool, StringArray>;

class Dictionary {
 public:
  void set_string(const std::string& key, std::string value) { entries_[key] = std::move(value); }
  void set_bool(const std::string& key, bool value) { entries_[key] = value; }
  void set_string_array(const std::string& key, StringArray value) {
    entries_[key] = std::move(value);
  }
  void erase(std::string_view key) {
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  }

  // The value under `key` when it has that type; none when it is missing or
  // of another type.
  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<StringArray> get_string_array(std::string_view key) const;

  const std::map<std::string, Value, std::less<>>& entries() const { return entries_; }
  bool operator==(const Dictionary&) const = default;

 private:
  std::map<std::string, Value, std::less<>> entries_;
};

// The result of a send: the peer's dictionary, or an error object that the
// link makes itself when the peer is missing, refused, or went away.
class Object {
 public:
  static Object dictionary(Dictionary d) { return Object(std::move(d)); }
  static Object error(std::string description) { return Object(std::move(description)); }

  bool is_dictionary() const { return std::holds_alternative<Dictionary>(v_); }
  // Null for an error object.
  const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&v_); }
  // Empty for a dictionary.
  std::string error_description() const {
    const std::string* s = std::get_if<std::string>(&v_);
    return s ? *s : std::string();
  }

 private:
  explicit Object(Dictionary d) : v_(std::move(d)) {}
  explicit Object(std::string e) : v_(std::move(e)) {}
  std::variant<Dictionary, std::string> v_;
};

// The compact JSON text of a dictionary. Bytes that are not valid UTF-8 are
// written as U+FFFD.
std::string encode_body(const Dictionary& d);

// Reads a frame body. It must be a JSON object; members of other types than
// string, boolean and array of strings are left out (they read as missing)
// and never held in memory, however deep. Invalid UTF-8 inside strings is
// read as U+FFFD.
Result<Dictionary> decode_body(std::string_view body);

// The 4-byte big-endian length prefix of a body of `size` bytes.
std::string frame_header(size_t size);
// The length a header announces.
uint32_t frame_length(const unsigned char header[4]);

}  // namespace vt::helper_link
