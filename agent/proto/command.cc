// Hand-written protobuf binary codec for Command. One description per message
// (describe()) drives sizing, writing and decoding, so the three cannot drift
// apart.
#include "agent/proto/command.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/utf8.h"

namespace vt::v1 {
namespace {

// A key holds the field number above these three low bits: number 1 with kLengthDelimited is 1 <<
// 3 | 2 = 0x0A. Values 6 and 7 fit in three bits but name no type; read_key refuses them by
// comparing with kFixed32, so that must stay the highest enumerator.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// ---- Message descriptions ---------------------------------------------------
// Fields in ascending number; V is a sizer, a writer or a decoder.

template <typename M, typename T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

// M is const when sizing or writing and mutable when decoding; Is strips the const so that one
// description serves both. The numbers and kinds listed here fix the wire format. The names reach
// only the decoder's error texts, since Sizer and Writer ignore them.
template <typename M, typename V>
requires Is<M, StartBlocking>
void describe(M& m, V& v) {
  v.string(1, "session_id", m.session_id);
  v.int64(2, "expected_end_unix_ms", m.expected_end_unix_ms);
  v.string(3, "trigger_source", m.trigger_source);
  v.string(4, "la_session_id", m.la_session_id);
  v.int64(5, "la_started_at_unix_ms", m.la_started_at_unix_ms);
}

template <typename M, typename V>
requires Is<M, StopBlocking>
void describe(M& m, V& v) {
  v.string(1, "session_id", m.session_id);
}

template <typename M, typename V>
requires Is<M, Ping>
void describe(M& m, V& v) {
  v.int64(1, "sent_at_unix_ms", m.sent_at_unix_ms);
}

template <typename M, typename V>
requires Is<M, PauseBlocking>
void describe(M& m, V& v) {
  v.uint32(1, "duration_secs", m.duration_secs);
}

template <typename M, typename V>
requires Is<M, SessionRecord>
void describe(M& m, V& v) {
  v.string(1, "session_id", m.session_id);
  v.string(2, "trigger_source", m.trigger_source);
  v.int64(3, "started_at_unix_ms", m.started_at_unix_ms);
  v.int64(4, "duration_ms", m.duration_ms);
  v.boolean(5, "was_completed", m.was_completed);
}

template <typename M, typename V>
requires Is<M, SetGracePeriod>
void describe(M& m, V& v) {
  v.uint32(1, "grace_seconds", m.grace_seconds);
}

template <typename M, typename V>
requires Is<M, SetAgentEnabled>
void describe(M& m, V& v) {
  v.string(1, "process_name", m.process_name);
  v.boolean(2, "enabled", m.enabled);
}

// Command's own scalar fields; the body is handled beside them.
template <typename M, typename V>
requires Is<M, Command>
void describe(M& m, V& v) {
  v.string(1, "command_id", m.command_id);
  v.int64(2, "sent_at_unix_ms", m.sent_at_unix_ms);
}

// Field number and message name of each Body member, in variant order.
constexpr std::array<uint32_t, std::variant_size_v<Body>> kBodyNumbers = {10, 11, 12, 13,
                                                                          14, 16, 17};
// Used only in error texts. Command::decode indexes this table, kBodyNumbers and kMergeBody with
// the same i, so all three must follow the variant's order. A missing entry still compiles, as an
// empty name here or as number 0 in kBodyNumbers.
constexpr std::array<std::string_view, std::variant_size_v<Body>> kBodyNames = {
    "StartBlocking", "StopBlocking",   "Ping",           "PauseBlocking",
    "SessionRecord", "SetGracePeriod", "SetAgentEnabled"};

// ---- Encoding -----------------------------------------------------------------

size_t varint_size(uint64_t v) {
  // Starts at 1 because zero still takes a byte. Each further 7 bits add one: 300 shifts to 2 and
  // gives 2, and a full 64-bit value gives 10.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t key_size(uint32_t number) {
  // The wire type fills only the three bits shifted in, so it cannot change the size. Number 14
  // gives 112 and one byte; number 16 gives 128 and two bytes.
  return varint_size(uint64_t{number} << 3);
}

// Must count exactly the bytes Writer puts out, including which values are left out, because the
// output buffer is allocated from this total and Writer has no bounds check.
struct Sizer {
  size_t total = 0;
  void varint(uint32_t n, uint64_t v) {
    if (v != 0) total += key_size(n) + varint_size(v);
  }
  void string(uint32_t n, const char*, const std::string& s) {
    if (!s.empty()) total += key_size(n) + varint_size(s.size()) + s.size();
  }
  // A negative value becomes a huge unsigned one, so it takes ten bytes plus its key; -1 is sent
  // as 2^64-1.
  void int64(uint32_t n, const char*, int64_t v) { varint(n, static_cast<uint64_t>(v)); }
  void uint32(uint32_t n, const char*, uint32_t v) { varint(n, v); }
  void boolean(uint32_t n, const char*, bool v) { varint(n, v ? 1 : 0); }
};

template <typename M>
size_t message_size(const M& m) {
  Sizer s;
  describe(m, s);
  return s.total;
}

size_t body_member_size(const Body& body) {
  size_t inner = std::visit([](const auto& m) { return message_size(m); }, body);
  // The key and length count even when inner is 0, which keeps an all-default member present on
  // the wire: a default Ping takes 2 bytes, a default SetGracePeriod 3 because of its two-byte
  // key.
  return key_size(kBodyNumbers[body.index()]) + varint_size(inner) + inner;
}

// Writes through a bare pointer that moves forward with each byte. The caller must supply a buffer
// of at least the size computed by Sizer.
struct Writer {
  uint8_t* out;

  void raw_varint(uint64_t v) {
    // Low seven bits go first, and the top bit marks that more follow. For 300 the cast keeps
    // 0xAC, then the remaining 2 is written as 0x02.
    while (v >= 0x80) {
      *out++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
  }
  void key(uint32_t n, WireType wt) { raw_varint((uint64_t{n} << 3) | wt); }
  void varint(uint32_t n, uint64_t v) {
    // A default value is left out, as in Sizer; the decoder then keeps the default the field
    // already has.
    if (v == 0) return;
    key(n, kVarint);
    raw_varint(v);
  }
  void string(uint32_t n, const char*, const std::string& s) {
    if (s.empty()) return;
    key(n, kLengthDelimited);
    raw_varint(s.size());
    for (char c : s) *out++ = static_cast<uint8_t>(c);
  }
  void int64(uint32_t n, const char*, int64_t v) { varint(n, static_cast<uint64_t>(v)); }
  void uint32(uint32_t n, const char*, uint32_t v) { varint(n, v); }
  void boolean(uint32_t n, const char*, bool v) { varint(n, v ? 1 : 0); }
};

// Body::encode: the member's key, length and fields, written even when every
// field holds its default.
void encode_body(const Body& body, Writer& w) {
  w.key(kBodyNumbers[body.index()], kLengthDelimited);
  std::visit(
      [&w](const auto& m) {
        // The length stands before the fields, so the member is measured again here before any of
        // it is written.
        w.raw_varint(message_size(m));
        describe(m, w);
      },
      body);
}

// ---- Decoding -----------------------------------------------------------------

// Where the decoder is, for error texts: "Command.body/StartBlocking.session_id".
struct Path {
  // Points to a Path on a caller's stack, so a Path must not outlive the call that made it.
  // Passing these links down is cheap; the text is built only when fault() needs it.
  const Path* parent = nullptr;
  std::string_view text;  // used when kind is kName
  uint32_t number = 0;    // field number for the unnamed kinds
  enum Kind { kName, kMessage, kUnknownField, kGroup } kind = kName;

  std::string segment() const {
    switch (kind) {
      case kName:
        return "." + std::string(text);
      case kMessage:
        return (parent ? "/" : "") + std::string(text);
      case kUnknownField:
        return ".(field " + std::to_string(number) + ")";
      case kGroup:
        return "/(group " + std::to_string(number) + ")";
    }
    return {};
  }

  // Deep group nesting would make a text of a kilobyte; the middle is elided.
  std::string str() const {
    std::vector<std::string> segments;
    for (const Path* p = this; p; p = p->parent) segments.push_back(p->segment());
    std::reverse(segments.begin(), segments.end());
    constexpr size_t kHead = 5, kTail = 4;
    std::string s;
    for (size_t i = 0; i < segments.size(); ++i) {
      // With 12 segments, the first five are written, then "/...", and i jumps to 8, so segments 5
      // to 7 are dropped and the last four follow. Up to nine segments are written whole.
      if (segments.size() > kHead + kTail && i == kHead) {
        s += "/...";
        i = segments.size() - kTail;
      }
      s += segments[i];
    }
    return s;
  }
};

Error fault(const Path& at, const std::string& what) {
  return Error("invalid Command: " + what + " at " + at.str());
}

std::string wire_type_name(uint32_t wt) {
  switch (wt) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLengthDelimited:
      return "length-delimited";
    case kStartGroup:
      return "start-group";
    case kEndGroup:
      return "end-group";
    case kFixed32:
      return "32-bit";
  }
  return std::to_string(wt);
}

// A view of the bytes of one message (the whole buffer, or a nested length).
struct Reader {
  // Borrows the input bytes without owning them. Functions that take a Reader by reference move p
  // past what they consume, so the caller carries on from there.
  const uint8_t* p;
  const uint8_t* end;

  bool empty() const { return p == end; }
  size_t left() const { return static_cast<size_t>(end - p); }
};

Result<uint64_t> read_varint(Reader& r, const Path& at) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.empty()) return fault(at, "truncated varint");
    uint8_t b = *r.p++;
    if (i == 9) {
      if (b & 0x80) return fault(at, "varint longer than 10 bytes");
      // Nine bytes supply 63 bits, so the tenth has room for bit 63 alone. Padded forms within ten
      // bytes are accepted: 0x80 0x00 reads as 0.
      if (b > 1) return fault(at, "varint overflows 64 bits (tenth byte above 1)");
    }
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached: the tenth byte always returns above
}

Result<Reader> read_length_delimited(Reader& r, const Path& at) {
  auto len = read_varint(r, at);
  if (!len.ok()) return len.error();
  // Compared with the bytes left before any pointer arithmetic, so a huge length cannot form a
  // pointer past the end.
  if (*len > r.left()) {
    return fault(at, "length " + std::to_string(*len) + " runs past the end (" +
                         std::to_string(r.left()) + " bytes left)");
  }
  Reader sub{r.p, r.p + *len};
  // The outer reader steps over the whole value at once, so its position does not depend on how
  // much of sub is later read.
  r.p += *len;
  return sub;
}

struct Key {
  uint32_t number;
  uint32_t wire_type;
};

// Reads and checks one key; an end-group key is returned for the caller to judge.
Result<Key> read_key(Reader& r, const Path& at) {
  auto k = read_varint(r, at);
  if (!k.ok()) return k.error();
  // Keeps the casts below lossless and limits field numbers to 2^29-1.
  if (*k > 0xFFFFFFFFu) return fault(at, "key " + std::to_string(*k) + " above 2^32-1");
  Key key{static_cast<uint32_t>(*k >> 3), static_cast<uint32_t>(*k & 7)};
  if (key.wire_type > kFixed32) {
    return fault(at, "invalid wire type " + std::to_string(key.wire_type));
  }
  if (key.number == 0) return fault(at, "invalid field number 0");
  return key;
}

Status check_depth(int depth, const Path& at) {
  // The limit itself is allowed. This bounds the recursion between skip_value and skip_group, so
  // input made of nested start-group keys cannot exhaust the stack.
  if (depth > kMaxDecodeDepth) {
    return fault(at, "nesting deeper than " + std::to_string(kMaxDecodeDepth) + " levels");
  }
  return ok_status();
}

Status skip_group(Reader& r, uint32_t number, const Path& at, int depth);

// Skips the value of a field nobody knows, found in message (or group) `msg`
// at nesting level `depth`.
Status skip_value(Reader& r, Key key, const Path& msg, int depth) {
  const Path at{&msg, {}, key.number, Path::kUnknownField};
  switch (key.wire_type) {
    case kVarint: {
      auto v = read_varint(r, at);
      // The value is dropped, but a truncated or overlong varint still fails the decode.
      return v.ok() ? ok_status() : Status(v.error());
    }
    case kFixed64:
    case kFixed32: {
      size_t n = key.wire_type == kFixed64 ? 8 : 4;
      if (r.left() < n) return fault(at, "truncated " + wire_type_name(key.wire_type) + " value");
      r.p += n;
      return ok_status();
    }
    case kLengthDelimited: {
      // The contents of an unknown length-delimited field are stepped over unread, so they are
      // neither checked as UTF-8 nor counted as nesting.
      auto sub = read_length_delimited(r, at);
      return sub.ok() ? ok_status() : Status(sub.error());
    }
    // A group carries no length, so its end can be found only by walking its fields, nested groups
    // included.
    case kStartGroup: {
      const Path group{&msg, {}, key.number, Path::kGroup};
      VT_TRY(check_depth(depth + 1, group));
      return skip_group(r, key.number, group, depth + 1);
    }
  }
  // End-group keys never get here: message and group loops judge them first.
  return fault(at, "unexpected " + wire_type_name(key.wire_type) + " key");
}

Status skip_group(Reader& r, uint32_t number, const Path& at, int depth) {
  while (!r.empty()) {
    auto key = read_key(r, at);
    if (!key.ok()) return key.error();
    if (key->wire_type == kEndGroup) {
      // Nested groups consume their own end key inside skip_value, so one seen here must close
      // this group. The reader is shared with the caller and is left just after that key.
      if (key->number == number) return ok_status();
      return fault(at, "end-group key for field " + std::to_string(key->number) + " inside group " +
                           std::to_string(number));
    }
    VT_TRY(skip_value(r, *key, at, depth));
  }
  return fault(at, "group " + std::to_string(number) + " has no end-group key");
}

// Decodes the one incoming field into whichever described field has its number.
struct FieldDecoder {
  Reader& r;
  Key key;
  const Path& msg;
  bool handled = false;
  Status status;

  bool take(uint32_t n) {
    if (handled || n != key.number) return false;
    // Set before the wire type and value are checked, so a known field that fails is reported
    // through status and not passed on as unknown.
    handled = true;
    return true;
  }
  bool expect(uint32_t wt, const Path& at) {
    if (key.wire_type == wt) return true;
    status = fault(at, "wrong wire type " + wire_type_name(key.wire_type) + " (expected " +
                           wire_type_name(wt) + ")");
    return false;
  }
  std::optional<uint64_t> varint(uint32_t n, const char* name) {
    if (!take(n)) return std::nullopt;
    Path at{&msg, name};
    if (!expect(kVarint, at)) return std::nullopt;
    auto v = read_varint(r, at);
    if (!v.ok()) {
      status = v.error();
      return std::nullopt;
    }
    return *v;
  }
  void string(uint32_t n, const char* name, std::string& out) {
    if (!take(n)) return;
    Path at{&msg, name};
    if (!expect(kLengthDelimited, at)) return;
    auto sub = read_length_delimited(r, at);
    if (!sub.ok()) {
      status = sub.error();
      return;
    }
    std::string_view text(reinterpret_cast<const char*>(sub->p), sub->left());
    // Checked while the text is still a view into the input; on failure the target string keeps
    // its old value.
    if (!vt::is_valid_utf8(text)) {
      status = fault(at, "string is not valid UTF-8");
      return;
    }
    out.assign(text);
  }
  void int64(uint32_t n, const char* name, int64_t& out) {
    if (auto v = varint(n, name)) out = static_cast<int64_t>(*v);
  }
  // Takes the low 32 bits, as the format defines for uint32.
  void uint32(uint32_t n, const char* name, uint32_t& out) {
    if (auto v = varint(n, name)) out = static_cast<uint32_t>(*v);
  }
  void boolean(uint32_t n, const char* name, bool& out) {
    // Any nonzero varint counts as true, not just 1.
    if (auto v = varint(n, name)) out = *v != 0;
  }
};

// Reads fields until the reader is exhausted. Known ones are decoded into `m`
// (later values win); `other` handles the rest and returns whether it did.
template <typename M, typename Other>
Status merge_fields(Reader& r, M& m, const Path& at, int depth, Other&& other) {
  while (!r.empty()) {
    auto key = read_key(r, at);
    if (!key.ok()) return key.error();
    // skip_group consumes the end keys of the groups it enters, so one that shows up at message
    // level closes nothing.
    if (key->wire_type == kEndGroup) {
      return fault(at, "end-group key for field " + std::to_string(key->number) +
                           " without a matching start-group");
    }
    FieldDecoder d{r, *key, at};
    describe(m, d);
    if (!d.handled) {
      // When other returns false it must not have moved the reader, since skip_value then reads
      // the value from the same position.
      auto done = other(*key);
      if (!done.ok()) return done.error();
      if (!*done) d.status = skip_value(r, *key, at, depth);
    }
    VT_TRY(d.status);
  }
  return ok_status();
}

// Body::merge: decodes member `index` from `r` into the body. The same member
// already there is merged into; any other is replaced, and only on success.
template <size_t I>
Status merge_body_member(Reader& r, std::optional<Body>& body, const Path& at, int depth) {
  using M = std::variant_alternative_t<I, Body>;
  M member;
  // Works on a copy, so a failed merge leaves the body as it was. If StartBlocking arrives twice,
  // first with session_id and then with only trigger_source, the result holds both.
  if (body && body->index() == I) member = std::get<I>(*body);
  // Body members have no body of their own, so any field they don't describe is left to
  // skip_value.
  VT_TRY(merge_fields(r, member, at, depth, [](Key) { return Result<bool>(false); }));
  body.emplace(std::in_place_index<I>, std::move(member));
  return ok_status();
}

using MergeBodyFn = Status (*)(Reader&, std::optional<Body>&, const Path&, int);

template <size_t... I>
constexpr std::array<MergeBodyFn, sizeof...(I)> merge_body_table(std::index_sequence<I...>) {
  // One instantiation per alternative, which lets decode() turn a run-time index into the template
  // argument I.
  return {&merge_body_member<I>...};
}

// Indexed like Body's alternatives (and kBodyNumbers).
constexpr auto kMergeBody = merge_body_table(std::make_index_sequence<std::variant_size_v<Body>>());

}  // namespace

std::vector<uint8_t> Command::encode_to_vec() const {
  size_t size = message_size(*this) + (body ? body_member_size(*body) : 0);
  // Sized exactly up front, as the writer never grows it. A Command with all defaults and no body
  // gives an empty vector, and nothing is written.
  std::vector<uint8_t> out(size);
  Writer w{out.data()};
  describe(*this, w);
  // Comes after the scalars to keep field numbers ascending, as the body numbers start at 10.
  if (body) encode_body(*body, w);
  return out;
}

Result<Command> Command::decode(std::span<const uint8_t> bytes) {
  // Filled in step by step but returned only on success, so a caller never sees a half-read
  // command. Empty input gives a default Command without a body.
  Command cmd;
  const Path root{nullptr, "Command", 0, Path::kMessage};
  Reader r{bytes.data(), bytes.data() + bytes.size()};
  // Captures r, the same reader merge_fields is looping over, so reading the member here also
  // moves that loop on. An unlisted number, such as 15, returns false with r untouched.
  auto body_field = [&](Key key) -> Result<bool> {
    for (size_t i = 0; i < kBodyNumbers.size(); ++i) {
      if (key.number != kBodyNumbers[i]) continue;
      Path field{&root, "body"};
      Path member{&field, kBodyNames[i], 0, Path::kMessage};
      if (key.wire_type != kLengthDelimited) {
        return fault(member, "wrong wire type " + wire_type_name(key.wire_type) +
                                 " (expected length-delimited)");
      }
      auto sub = read_length_delimited(r, member);
      if (!sub.ok()) return sub.error();
      VT_TRY(check_depth(1, member));
      // Parses within sub alone, so a member's fields cannot run into those that follow it in the
      // Command. If several different members arrive, the last one stays.
      VT_TRY(kMergeBody[i](*sub, cmd.body, member, 1));
      return true;
    }
    return false;
  };
  VT_TRY(merge_fields(r, cmd, root, 0, body_field));
  return cmd;
}

}  // namespace vt::v1
