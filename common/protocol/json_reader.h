// A strict JSON reader for the control protocol. It keeps what the protocol
// rules need and a general-purpose library hides: member order, repeated
// keys, whether a number was written as an integer, and the position at
// which reading stopped (for messages such as "trailing characters at line 1
// column 9").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vt::json {

// Arrays and objects may nest this deep; the outermost one counts as 1.
inline constexpr int kMaxDepth = 128;

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;

  // Numbers: `integer` when written without fraction or exponent. An
  // integer's magnitude is in `magnitude` when `fits_u64`; `real` always
  // holds the nearest double.
  bool integer = false;
  bool negative = false;
  bool fits_u64 = false;
  uint64_t magnitude = 0;
  double real = 0;

  std::string text;  // string value
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeats kept
};

// One object member. A named struct rather than std::pair: a pair holding the
// still-incomplete Value does not compile with clang and libstdc++.
struct Member {
  std::string key;
  Value value;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": how a found value is named in
// "invalid type: {}, expected {}".
std::string describe(const Value& value);

// The generic value as nlohmann::json (later repeated keys win; integers
// beyond 64 bits become doubles).
nlohmann::json to_nlohmann(const Value& value);

// A cursor over one document. Errors carry " at line L column C".
class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // Skips space, tab, line feed and carriage return.
  void skip_whitespace();
  bool at_end() const { return pos_ >= in_.size(); }
  // Next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }
  void advance() { ++pos_; }

  // Reads one value (after leading whitespace) with `depth` levels of
  // nesting still allowed.
  bool read_value(Value* out, int depth);
  // Reads a string whose opening quote is next.
  bool read_string(std::string* out);
  // After the value: only whitespace may follow.
  bool expect_end();

  // Sets the error (text plus position) and returns false.
  bool fail(std::string_view message);
  // Like fail, positioned at the next byte (the one that was unexpected).
  bool fail_at_next(std::string_view message);
  const Error& error() const { return error_; }

 private:
  bool read_number(Value* out);
  bool read_literal(std::string_view word, Value* out);
  bool read_array(Value* out, int depth);
  bool read_object(Value* out, int depth);
  bool read_hex4(uint32_t* out);
  bool fail_at(size_t consumed, std::string_view message);

  std::string_view in_;
  size_t pos_ = 0;
  Error error_;
};

}  // namespace vt::json
