// parse_cli_request: the agent's reader of request bodies.
//
// A request is an object whose `cmd` member (anywhere in the object) names
// the variant; the other members are kept in order and then read as that
// variant's fields. An array whose first element is the tag is accepted too,
// with the fields by position. Every failure rejects the whole body.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/protocol/json_reader.h"
#include "common/protocol/messages.h"

namespace vt {
namespace {

using json::Value;

enum class FieldType { kU64, kI64, kU32, kString, kBool };

enum class Presence {
  kRequired,  // missing fails with "missing field"
  kOptional,  // missing or null reads as absent
  kDefault,   // missing reads as the default; null is a type error
};

// How one member is looked up by name, checked by convert() and treated when it is missing.
struct FieldSpec {
  const char* name;
  FieldType type;
  Presence presence;
};

// Only the first `count` entries of `fields` are filled; the rest have a null name, so loops must
// stop at `count`. A variant with more than three fields needs a larger array.
struct VariantSpec {
  const char* name;  // for "struct variant CliRequest::{name} with ..."
  size_t count;
  FieldSpec fields[3];
};

using enum FieldType;
using enum Presence;

// Indexed like CliRequest; fields in declaration order.
const VariantSpec kVariants[kCliRequestVariants] = {
    {"Start", 2, {{"duration_secs", kU64, kOptional}, {"source", kString, kDefault}}},
    {"Stop", 0, {}},
    {"Status", 0, {}},
    {"Hook",
     3,
     {{"event", kString, kRequired},
      {"source", kString, kRequired},
      {"ide_session_id", kString, kOptional}}},
    {"Audit", 1, {{"since_ms", kI64, kOptional}}},
    {"Pair", 0, {}},
    {"Pause", 1, {{"duration_secs", kU64, kRequired}}},
    {"Disable", 0, {}},
    {"Enable", 0, {}},
    {"Panic", 0, {}},
    {"Whitelist",
     3,
     {{"domain", kString, kRequired},
      {"duration_ms", kI64, kRequired},
      {"reason", kString, kOptional}}},
    {"ListDevices", 0, {}},
    {"RemoveDevice", 1, {{"name", kString, kRequired}}},
    {"RenameDevice", 2, {{"id", kString, kRequired}, {"new_name", kString, kRequired}}},
    {"ListSessions", 1, {{"today_only", kBool, kRequired}}},
    {"ExportSessions", 0, {}},
    {"ListTriggers", 0, {}},
    {"AddTrigger", 2, {{"process", kString, kRequired}, {"grace_s", kU32, kRequired}}},
    {"RemoveTrigger", 1, {{"process", kString, kRequired}}},
    {"ListBlocklist", 0, {}},
    {"AddBlocklist", 1, {{"domain", kString, kRequired}}},
    {"RemoveBlocklist", 1, {{"domain", kString, kRequired}}},
    {"ReportErrors", 0, {}},
    {"GetVersion", 0, {}},
    {"ProvisionRelaySecret", 1, {{"value", kString, kRequired}}},
};

// One field's value once read; `present` false means absent (or default).
struct Slot {
  // Stays false for an optional field given as null, so it does not tell whether the member
  // appeared. The field's type decides which value below is set: `u` serves both kU64 and kU32.
  bool present = false;
  uint64_t u = 0;
  int64_t i = 0;
  std::string s;
  bool b = false;
};

const char* expected_name(FieldType type) {
  switch (type) {
    case kU64:
      return "u64";
    case kI64:
      return "i64";
    case kU32:
      return "u32";
    case kString:
      return "a string";
    case kBool:
      return "a boolean";
  }
  return "a value";
}

// Reads `v` as field `f`; on failure returns false with the message.
bool convert(const Value& v, const FieldSpec& f, Slot* slot, std::string* err) {
  // Null succeeds here without marking the slot, which makes it read as absent. For required and
  // default fields it goes on to the switch and fails there as a wrong type.
  if (v.kind == Value::Kind::kNull && f.presence == kOptional) return true;
  const char* expected = expected_name(f.type);
  auto invalid_type = [&] {
    *err = "invalid type: " + json::describe(v) + ", expected " + expected;
    return false;
  };
  auto invalid_value = [&] {
    *err = "invalid value: " + json::describe(v) + ", expected " + expected;
    return false;
  };
  switch (f.type) {
    case kString:
      if (v.kind != Value::Kind::kString) return invalid_type();
      slot->s = v.text;
      break;
    case kBool:
      if (v.kind != Value::Kind::kBool) return invalid_type();
      slot->b = v.boolean;
      break;
    case kU64:
    case kU32:
    case kI64: {
      // A number that is not an integer, or whose magnitude does not fit 64 bits, counts as a
      // wrong type. An integer that fits but lies outside the field's own range gets "invalid
      // value" below.
      if (v.kind != Value::Kind::kNumber || !v.integer || !v.fits_u64) return invalid_type();
      // Minus zero has the sign set but magnitude 0, so unsigned fields accept it as 0.
      const bool below_zero = v.negative && v.magnitude != 0;
      if (f.type == kI64) {
        // The negative side reaches one further: magnitude 9223372036854775808 is accepted with a
        // minus sign and refused without one.
        const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (v.negative ? 1 : 0);
        if (v.magnitude > limit) return invalid_value();
        // The negation is done in unsigned arithmetic, because negating the lowest int64_t as a
        // signed value would overflow. For -5, 0 - 5 wraps to 2^64 - 5, which converts to -5.
        slot->i =
            v.negative ? static_cast<int64_t>(0 - v.magnitude) : static_cast<int64_t>(v.magnitude);
      } else {
        if (below_zero) return invalid_value();
        if (f.type == kU32 && v.magnitude > UINT32_MAX) return invalid_value();
        slot->u = v.magnitude;
      }
      break;
    }
  }
  slot->present = true;
  return true;
}

// Slot k holds field k of kVariants[index], and the cases follow the CliRequest order, so a new
// variant must be added at the same position in the tags, the specs and here. Callers have already
// made sure that required slots are filled. Strings are moved out, which leaves the slots used up.
CliRequest build(size_t index, std::vector<Slot>& s) {
  namespace r = cli_request;
  auto opt_u = [&](size_t k) {
    return s[k].present ? std::optional<uint64_t>(s[k].u) : std::nullopt;
  };
  auto opt_i = [&](size_t k) {
    return s[k].present ? std::optional<int64_t>(s[k].i) : std::nullopt;
  };
  auto opt_s = [&](size_t k) {
    return s[k].present ? std::optional<std::string>(std::move(s[k].s)) : std::nullopt;
  };
  switch (index) {
    case 0:
      // The default is repeated here because both members are given explicitly, so the struct's
      // own initializer for `source` does not apply.
      return r::Start{opt_u(0), s[1].present ? std::move(s[1].s) : std::string("manual")};
    case 1:
      return r::Stop{};
    case 2:
      return r::Status{};
    case 3:
      return r::Hook{std::move(s[0].s), std::move(s[1].s), opt_s(2)};
    case 4:
      return r::Audit{opt_i(0)};
    case 5:
      return r::Pair{};
    case 6:
      return r::Pause{s[0].u};
    case 7:
      return r::Disable{};
    case 8:
      return r::Enable{};
    case 9:
      return r::Panic{};
    case 10:
      return r::Whitelist{std::move(s[0].s), s[1].i, opt_s(2)};
    case 11:
      return r::ListDevices{};
    case 12:
      return r::RemoveDevice{std::move(s[0].s)};
    case 13:
      return r::RenameDevice{std::move(s[0].s), std::move(s[1].s)};
    case 14:
      return r::ListSessions{s[0].b};
    case 15:
      return r::ExportSessions{};
    case 16:
      return r::ListTriggers{};
    case 17:
      // The cast loses nothing, since convert() refuses a kU32 value above UINT32_MAX.
      return r::AddTrigger{std::move(s[0].s), static_cast<uint32_t>(s[1].u)};
    case 18:
      return r::RemoveTrigger{std::move(s[0].s)};
    case 19:
      return r::ListBlocklist{};
    case 20:
      return r::AddBlocklist{std::move(s[0].s)};
    case 21:
      return r::RemoveBlocklist{std::move(s[0].s)};
    case 22:
      return r::ReportErrors{};
    case 23:
      return r::GetVersion{};
    // Stands for index 24, the last variant, and gives the function a result on each path.
    default:
      return r::ProvisionRelaySecret{std::move(s[0].s)};
  }
}

std::string all_tags() {
  std::string out = "one of ";
  for (size_t i = 0; i < kCliRequestVariants; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += kCliRequestTags[i];
    out += '`';
  }
  return out;
}

// Reads one body, once. The helpers return false after recording a message in `r_`, and run()
// turns that into the result. The steps are tag first, then fields: read_tag sets `variant_`,
// which the two fields_by_ methods need to choose their spec, and these fill `request_` as their
// last step.
class RequestReader {
 public:
  explicit RequestReader(std::string_view body) : r_(body) {}

  Result<CliRequest> run() {
    r_.skip_whitespace();
    bool ok;
    const int c = r_.peek();
    if (c == -1) {
      ok = r_.fail("EOF while parsing a value");
    } else if (c == '{') {
      ok = read_object_form();
    } else if (c == '[') {
      ok = read_array_form();
    } else {
      Value v;
      // The value is read in full first, so a malformed one reports its syntax error. A
      // well-formed one still fails, because fail() makes the whole expression false.
      ok = r_.read_value(&v, json::kMaxDepth) &&
           r_.fail("invalid type: " + json::describe(v) +
                   ", expected internally tagged enum CliRequest");
    }
    // Text after the document is checked only once the request was read, so an earlier error is
    // not replaced. Past this line `request_` is set, because both forms succeed only through a
    // method that fills it.
    if (!ok || !r_.expect_end()) return r_.error();
    return std::move(*request_);
  }

 private:
  // Checks the tag value; sets variant_.
  bool read_tag(const Value& v) {
    if (v.kind != Value::Kind::kString) {
      return r_.fail("invalid type: " + json::describe(v) + ", expected variant identifier");
    }
    for (size_t i = 0; i < kCliRequestVariants; ++i) {
      if (v.text == kCliRequestTags[i]) {
        // The position in the tag table becomes the index into kVariants and the case in build().
        variant_ = i;
        return true;
      }
    }
    return r_.fail("unknown variant `" + v.text + "`, expected " + all_tags());
  }

  bool read_object_form() {
    r_.advance();  // '{'
    // The object itself takes up one nesting level, so its members get one less.
    const int depth = json::kMaxDepth - 1;
    bool have_tag = false;
    // Members wait here unconverted, because `cmd` may come after them and their types are unknown
    // until it is read.
    std::vector<std::pair<std::string, Value>> kept;
    r_.skip_whitespace();
    if (r_.peek() == '}') {
      r_.advance();
    } else {
      while (true) {
        r_.skip_whitespace();
        if (r_.at_end()) return r_.fail("EOF while parsing an object");
        if (r_.peek() != '"') return r_.fail_at_next("key must be a string");
        std::string key;
        if (!r_.read_string(&key)) return false;
        r_.skip_whitespace();
        if (r_.at_end()) return r_.fail("EOF while parsing an object");
        if (r_.peek() != ':') return r_.fail_at_next("expected `:`");
        r_.advance();
        const bool is_tag = key == "cmd";
        // Only a second `cmd` is caught here, before its value is read. Other repeated names are
        // kept and judged in fields_by_name.
        if (is_tag && have_tag) return r_.fail("duplicate field `cmd`");
        Value v;
        if (!r_.read_value(&v, depth)) return false;
        if (is_tag) {
          if (!read_tag(v)) return false;
          have_tag = true;
        } else {
          kept.emplace_back(std::move(key), std::move(v));
        }
        r_.skip_whitespace();
        const int c = r_.peek();
        if (c == ',') {
          r_.advance();
          r_.skip_whitespace();
          // The loop would otherwise report the brace as a key that is not a string.
          if (r_.peek() == '}') return r_.fail_at_next("trailing comma");
          continue;
        }
        if (c == '}') {
          r_.advance();
          break;
        }
        if (c == -1) return r_.fail("EOF while parsing an object");
        return r_.fail_at_next("expected `,` or `}`");
      }
    }
    if (!have_tag) return r_.fail("missing field `cmd`");
    return fields_by_name(kept);
  }

  // For ["pause",60] the tag selects variant 6, the items are just 60, and that becomes
  // duration_secs. The tag can be checked at once, as it has to come first.
  bool read_array_form() {
    r_.advance();  // '['
    const int depth = json::kMaxDepth - 1;
    r_.skip_whitespace();
    if (r_.peek() == ']') {
      r_.advance();
      return r_.fail("missing field `cmd`");
    }
    Value tag;
    if (!r_.read_value(&tag, depth) || !read_tag(tag)) return false;
    std::vector<Value> items;
    while (true) {
      r_.skip_whitespace();
      const int c = r_.peek();
      if (c == ']') {
        r_.advance();
        break;
      }
      if (c == -1) return r_.fail("EOF while parsing a list");
      if (c != ',') return r_.fail_at_next("expected `,` or `]`");
      r_.advance();
      r_.skip_whitespace();
      if (r_.peek() == ']') return r_.fail_at_next("trailing comma");
      Value v;
      if (!r_.read_value(&v, depth)) return false;
      items.push_back(std::move(v));
    }
    return fields_by_position(items);
  }

  // Keys that match no field of the variant are skipped, though their values had to be valid JSON
  // to get this far.
  bool fields_by_name(const std::vector<std::pair<std::string, Value>>& kept) {
    const VariantSpec& spec = kVariants[variant_];
    std::vector<Slot> slots(spec.count);
    std::vector<bool> seen(spec.count, false);
    std::string err;
    for (const auto& [key, value] : kept) {
      for (size_t i = 0; i < spec.count; ++i) {
        if (key != spec.fields[i].name) continue;
        // `seen` is kept apart from the slot's `present`: with "reason":null followed by
        // "reason":"x" the slot is still unmarked, yet the second member is a duplicate.
        if (seen[i]) return r_.fail("duplicate field `" + key + "`");
        seen[i] = true;
        if (!convert(value, spec.fields[i], &slots[i], &err)) return r_.fail(err);
      }
    }
    // Missing optional and default fields leave their slots unmarked, and build() turns these into
    // absent or the default.
    for (size_t i = 0; i < spec.count; ++i) {
      if (!seen[i] && spec.fields[i].presence == kRequired) {
        return r_.fail(std::string("missing field `") + spec.fields[i].name + "`");
      }
    }
    request_ = build(variant_, slots);
    return true;
  }

  bool fields_by_position(const std::vector<Value>& items) {
    const VariantSpec& spec = kVariants[variant_];
    std::vector<Slot> slots(spec.count);
    std::string err;
    for (size_t i = 0; i < spec.count; ++i) {
      if (i < items.size()) {
        if (!convert(items[i], spec.fields[i], &slots[i], &err)) return r_.fail(err);
        continue;
      }
      // Only a default field in last place may be left off. ["start",null] reads with the source
      // "manual", but ["start"] fails because its optional duration must be given, if only as
      // null. ["audit"] fails in the same way.
      if (i + 1 == spec.count && spec.fields[i].presence == kDefault) break;
      return r_.fail("invalid length " + std::to_string(items.size()) +
                     ", expected struct variant CliRequest::" + spec.name + " with " +
                     std::to_string(spec.count) + (spec.count == 1 ? " element" : " elements"));
    }
    // Surplus items are an error here, whereas unknown names in the object form are ignored:
    // ["stop",1] gives "invalid length 1, expected 0 elements in sequence".
    if (items.size() > spec.count) {
      return r_.fail("invalid length " + std::to_string(items.size()) + ", expected " +
                     std::to_string(spec.count) +
                     (spec.count == 1 ? " element in sequence" : " elements in sequence"));
    }
    request_ = build(variant_, slots);
    return true;
  }

  json::Reader r_;
  // Meaningful only after read_tag has succeeded; the initial 0 is also the index of Start.
  size_t variant_ = 0;
  std::optional<CliRequest> request_;
};

}  // namespace

Result<CliRequest> parse_cli_request(std::string_view body) {
  return RequestReader(body).run();
}

}  // namespace vt
