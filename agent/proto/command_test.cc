/*
 * Checks the Command codec against encodings written out by hand as hex text, which the small
 * helpers turn into bytes and back. One table of commands and their exact bytes is run in both
 * directions, so the encoder and the decoder are each held to fixed bytes and cannot agree on a
 * shared mistake. A second table pairs malformed input with part of the expected error text. A
 * third holds input that decodes well but is not what the encoder would write, so it is run one
 * way. The last tests generate nested groups to probe the depth limit from both sides.
 */
#include "agent/proto/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vt::v1 {
namespace {

using ::testing::HasSubstr;

// "0a 03 61" -> bytes; blanks are ignored.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  // Takes two digits per byte and stops when fewer than two are left, so an odd digit at the end
  // is dropped without notice: "0a 0" gives the single byte 0a. Keep the tables to whole pairs.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Gives the one canonical spelling: lower case, one blank between bytes, none at either end.
// Comparing two results as text therefore equals comparing the bytes, and a failed check prints
// readable hex.
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lets tests pass a temporary vector straight from hex(). The decoder only views the bytes, but a
// Command holds its own strings, so the result stays valid after the temporary is gone.
Result<Command> decode(const std::vector<uint8_t>& bytes) {
  return Command::decode(bytes);
}

// Since `bytes` is both the expected output and a decoder input, a case must use the canonical
// form: fields in ascending number order, default values left out, shortest varints.
struct EncodeCase {
  const char* name;
  Command command;
  std::string bytes;
};

const std::vector<EncodeCase>& encode_cases() {
  // Keys are (field number << 3) | wire type. For "ping", 62 is 12 << 3 | 2, 07 is the body length
  // and 08 is field 1 as a varint. Field 16 gives 16 << 3 | 2 = 130, which no longer fits in seven
  // bits and becomes 82 01. Negative int64 values are written as 64-bit two's complement and so
  // take ten bytes: -1 is nine times ff, then 01. A body member holding only defaults still
  // appears with length 0, which tells it apart from no body.
  static const std::vector<EncodeCase> cases = {
      {"all defaults", Command{}, ""},
      {"no body", Command{"abc", std::nullopt, 1}, "0a 03 61 62 63 10 01"},
      {"ping made with 0", Command{"x", Ping{0}, 5}, "0a 01 78 10 05 62 00"},
      {"ping", Command{"", Ping{1700000000000}, 0}, "62 07 08 80 d0 95 ff bc 31"},
      {"negative sent_at", Command{"", std::nullopt, -1}, "10 ff ff ff ff ff ff ff ff ff 01"},
      {"int64 min", Command{"", std::nullopt, std::numeric_limits<int64_t>::min()},
       "10 80 80 80 80 80 80 80 80 80 01"},
      {"int64 max", Command{"", std::nullopt, std::numeric_limits<int64_t>::max()},
       "10 ff ff ff ff ff ff ff ff 7f"},
      {"non-ASCII id", Command{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82", std::nullopt, 0},
       "0a 09 c3 a9 e2 82 ac f0 9f 99 82"},
      {"start blocking, every field", Command{"", StartBlocking{"s1", 1000, "m", "la", 2}, 0},
       "52 10 0a 02 73 31 10 e8 07 1a 01 6d 22 02 6c 61 28 02"},
      {"start blocking, negative end", Command{"", StartBlocking{"", -2, "", "", 0}, 0},
       "52 0b 10 fe ff ff ff ff ff ff ff ff 01"},
      {"stop blocking, empty", Command{"", StopBlocking{}, 0}, "5a 00"},
      {"stop blocking", Command{"", StopBlocking{"s"}, 0}, "5a 03 0a 01 73"},
      {"pause blocking", Command{"", PauseBlocking{300}, 0}, "6a 03 08 ac 02"},
      {"pause blocking, uint32 max", Command{"", PauseBlocking{0xFFFFFFFFu}, 0},
       "6a 06 08 ff ff ff ff 0f"},
      {"session record, every field", Command{"", SessionRecord{"a", "b", 1, 2, true}, 0},
       "72 0c 0a 01 61 12 01 62 18 01 20 02 28 01"},
      {"session record, not completed", Command{"", SessionRecord{"a", "", 0, 0, false}, 0},
       "72 03 0a 01 61"},
      {"set grace period (two-byte key)", Command{"", SetGracePeriod{30}, 0}, "82 01 02 08 1e"},
      {"set agent enabled (two-byte key)", Command{"", SetAgentEnabled{"claude", true}, 0},
       "8a 01 0a 0a 06 63 6c 61 75 64 65 10 01"},
      {"set agent enabled, defaults", Command{"", SetAgentEnabled{}, 0}, "8a 01 00"},
      {"envelope and body together", Command{"id", StopBlocking{"s"}, 7},
       "0a 02 69 64 10 07 5a 03 0a 01 73"},
  };
  return cases;
}

TEST(CommandCodec, EncodesExactBytes) {
  for (const auto& c : encode_cases()) {
    auto bytes = c.command.encode_to_vec();
    // The expected text goes through hex() and back so that spacing in the table cannot cause a
    // mismatch.
    EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes))) << c.name;
    // Equal capacity and size show that the buffer was reserved once at the right length; an
    // estimate or a growing vector would leave spare room.
    EXPECT_EQ(bytes.capacity(), bytes.size()) << c.name;
  }
}

TEST(CommandCodec, DecodesExactBytesBack) {
  for (const auto& c : encode_cases()) {
    auto decoded = decode(hex(c.bytes));
    // Must be an ASSERT, because the next line reads the value, which exists only on success. The
    // first case that fails to decode ends the loop.
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.command) << c.name;
  }
}

// `fragment` is searched for inside the message, so a case may leave out the start of the text
// when another case already pins it.
struct FailCase {
  const char* name;
  std::string bytes;
  std::string fragment;
};

TEST(CommandCodec, RejectsBadInputNamingFaultAndPath) {
  // A fault in a key is reported at the enclosing message, since no field is known yet; a fault in
  // a value names the field. An end-group key is refused before the field is looked up, so 0c
  // (field 1) gets the same error as unknown field 99. Lengths count against the innermost
  // message: in 52 02 0a 05 61 ... the body ends after 0a 05, so 0 bytes are left although five
  // more follow in the buffer. Key 80 80 80 80 10 is 16 << 28 = 2^32, one above the limit. A tenth
  // varint byte has room for bit 63 alone, so 02 overflows.
  const std::vector<FailCase> cases = {
      {"field 1 as varint", "08 01",
       "wrong wire type varint (expected length-delimited) at Command.command_id"},
      {"field 2 as length-delimited", "12 01 00",
       "wrong wire type length-delimited (expected varint) at Command.sent_at_unix_ms"},
      {"field 2 as fixed64", "11 00 00 00 00 00 00 00 00",
       "wrong wire type 64-bit (expected varint) at Command.sent_at_unix_ms"},
      {"body member as varint", "50 01",
       "wrong wire type varint (expected length-delimited) at Command.body/StartBlocking"},
      {"body member as group", "63 64",
       "wrong wire type start-group (expected length-delimited) at Command.body/Ping"},
      {"nested int64 as string", "62 02 0a 00",
       "wrong wire type length-delimited (expected varint) at Command.body/Ping.sent_at_unix_ms"},
      {"nested bool as fixed32", "8a 01 05 15 01 00 00 00",
       "wrong wire type 32-bit (expected varint) at Command.body/SetAgentEnabled.enabled"},
      {"command_id not UTF-8", "0a 01 ff", "string is not valid UTF-8 at Command.command_id"},
      {"command_id overlong form", "0a 02 c0 80", "not valid UTF-8 at Command.command_id"},
      {"command_id surrogate", "0a 03 ed a0 80", "not valid UTF-8 at Command.command_id"},
      {"command_id cut sequence", "0a 02 e2 82", "not valid UTF-8 at Command.command_id"},
      {"command_id above U+10FFFF", "0a 04 f4 90 80 80", "not valid UTF-8 at Command.command_id"},
      {"nested string not UTF-8", "52 03 0a 01 c3",
       "string is not valid UTF-8 at Command.body/StartBlocking.session_id"},
      {"deep nested string not UTF-8", "8a 01 03 0a 01 80",
       "not valid UTF-8 at Command.body/SetAgentEnabled.process_name"},
      {"11-byte varint", "10 ff ff ff ff ff ff ff ff ff 81 00",
       "varint longer than 10 bytes at Command.sent_at_unix_ms"},
      {"tenth byte above 1", "10 ff ff ff ff ff ff ff ff ff 02",
       "varint overflows 64 bits (tenth byte above 1) at Command.sent_at_unix_ms"},
      {"11-byte key", "ff ff ff ff ff ff ff ff ff ff 01", "varint longer than 10 bytes at Command"},
      {"key above 2^32-1", "80 80 80 80 10 00", "key 4294967296 above 2^32-1 at Command"},
      {"truncated key", "82", "truncated varint at Command"},
      {"truncated varint value", "10 80", "truncated varint at Command.sent_at_unix_ms"},
      {"truncated length", "0a", "truncated varint at Command.command_id"},
      {"truncated string", "0a 05 61",
       "length 5 runs past the end (1 bytes left) at Command.command_id"},
      {"nested length past the end", "52 05 0a 01",
       "length 5 runs past the end (2 bytes left) at Command.body/StartBlocking"},
      {"nested field past its declared length", "52 02 0a 05 61 62 63 64 65",
       "length 5 runs past the end (0 bytes left) at Command.body/StartBlocking.session_id"},
      {"nested varint past its declared length", "6a 02 08 80 01",
       "truncated varint at Command.body/PauseBlocking.duration_secs"},
      {"wire type 6", "0e", "invalid wire type 6 at Command"},
      {"wire type 7", "9f 06 00", "invalid wire type 7 at Command"},
      {"wire type 7 in body", "62 01 0f", "invalid wire type 7 at Command.body/Ping"},
      {"field number 0", "00 01", "invalid field number 0 at Command"},
      {"field number 0, length-delimited", "02 00", "invalid field number 0 at Command"},
      {"lone end-group", "9c 06",
       "end-group key for field 99 without a matching start-group at Command"},
      {"lone end-group of a known field", "0c",
       "end-group key for field 1 without a matching start-group at Command"},
      {"lone end-group in body", "62 02 9c 06",
       "end-group key for field 99 without a matching start-group at Command.body/Ping"},
      {"mismatched end-group", "9b 06 a4 06",
       "end-group key for field 100 inside group 99 at Command/(group 99)"},
      {"unterminated group", "9b 06 08 01", "group 99 has no end-group key at Command/(group 99)"},
      {"group cut by body length", "62 02 9b 06 9c 06",
       "group 99 has no end-group key at Command.body/Ping/(group 99)"},
      {"truncated fixed64 of unknown field", "99 06 01 02",
       "truncated 64-bit value at Command.(field 99)"},
      {"truncated fixed32 in a group", "9b 06 0d 01",
       "truncated 32-bit value at Command/(group 99).(field 1)"},
      {"unknown length past the end", "9a 06 09 00",
       "length 9 runs past the end (1 bytes left) at Command.(field 99)"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(hex(c.bytes));
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_THAT(decoded.error().message(), HasSubstr(c.fragment)) << c.name;
  }
}

// A good prefix never leaks out: an error anywhere fails the whole buffer.
TEST(CommandCodec, ErrorAfterGoodFieldsReturnsNoCommand) {
  // Three valid fields (command_id "x", sent_at 5, a Ping of 9) come before a second command_id
  // whose only byte, ff, is not UTF-8. The fault sits in the last field, so everything before it
  // has already been read when decoding fails.
  auto decoded = decode(hex("0a 01 78 10 05 62 02 08 09 0a 01 ff"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_THAT(decoded.error().message(), HasSubstr("Command.command_id"));
}

// Input here differs from the encoding of `expected`, so these cases cannot join the two-way
// table.
struct SkipCase {
  const char* name;
  std::string bytes;
  Command expected;
};

TEST(CommandCodec, SkipsUnknownFieldsAndMergesRepeatedOnes) {
  // Field 99 of each wire type: varint, 64-bit, length-delimited, group, 32-bit.
  const std::vector<std::pair<const char*, std::string>> unknown = {
      {"varint", "98 06 96 01"},
      {"64-bit", "99 06 01 02 03 04 05 06 07 08"},
      {"length-delimited", "9a 06 02 ab cd"},
      {"group", "9b 06 08 01 0a 01 ff 9b 06 9c 06 9c 06"},
      {"32-bit", "9d 06 01 02 03 04"},
  };
  std::vector<SkipCase> cases;
  for (const auto& [kind, field] : unknown) {
    // The unknown field stands between two known ones. If it were skipped by one byte too few or
    // too many, sent_at_unix_ms would not come out as 5.
    cases.push_back({kind, "0a 01 78 " + field + " 10 05", Command{"x", std::nullopt, 5}});
    // The same field again inside a StartBlocking body, which shows that nested messages skip by
    // the same rules.
    auto inner = hex("0a 01 73 " + field + " 10 07");
    // The length is written as a single byte, which holds only while `inner` stays below 128
    // bytes.
    cases.push_back({kind,
                     "52 " + to_hex({static_cast<uint8_t>(inner.size())}) + " " + to_hex(inner),
                     Command{"", StartBlocking{"s", 7, "", "", 0}, 0}});
  }
  // A member that repeats is merged field by field: the second StartBlocking replaces the end 7
  // with 8, adds "m" and leaves "a" alone. A different member discards the previous one, so Ping
  // 9, StopBlocking, Ping ends with a Ping of 0. For uint32, 85 80 80 80 10 is 2^32 + 5 and is cut
  // to 5, while a bool tests all 64 bits, so 2^63 is true although its low 32 bits are zero.
  const std::vector<SkipCase> more = {
      {"unused number 15 between members", "7a 00 62 00", Command{"", Ping{0}, 0}},
      {"highest field number", "f8 ff ff ff 0f 01 0a 01 78", Command{"x", std::nullopt, 0}},
      {"two StartBlocking merge", "52 05 0a 01 61 10 07 52 05 1a 01 6d 10 08",
       Command{"", StartBlocking{"a", 8, "m", "", 0}, 0}},
      {"StopBlocking then Ping", "5a 03 0a 01 73 62 02 08 09", Command{"", Ping{9}, 0}},
      {"Ping then StopBlocking", "62 02 08 09 5a 03 0a 01 73", Command{"", StopBlocking{"s"}, 0}},
      {"Ping, other member, Ping again starts fresh", "62 02 08 09 5a 00 62 00",
       Command{"", Ping{0}, 0}},
      {"repeated command_id: last wins", "0a 01 61 0a 01 62", Command{"b", std::nullopt, 0}},
      {"body before envelope fields", "62 00 10 05 0a 01 78", Command{"x", Ping{0}, 5}},
      {"uint32 takes the low 32 bits", "6a 06 08 85 80 80 80 10", Command{"", PauseBlocking{5}, 0}},
      {"bool of 2 is true", "8a 01 02 10 02", Command{"", SetAgentEnabled{"", true}, 0}},
      {"bool of 2^63 is true", "72 0b 28 80 80 80 80 80 80 80 80 80 01",
       Command{"", SessionRecord{"", "", 0, 0, true}, 0}},
      {"non-minimal varint", "10 85 80 00", Command{"", std::nullopt, 5}},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    auto decoded = decode(hex(c.bytes));
    ASSERT_TRUE(decoded.ok()) << c.name << " " << c.bytes << ": " << decoded.error().message();
    // The bytes are printed as well, because each unknown kind appears twice under the same name,
    // at top level and inside a body.
    EXPECT_EQ(*decoded, c.expected) << c.name << " " << c.bytes;
  }
}

// `levels` nested groups of field 99 around nothing.
std::string groups(int levels) {
  std::string out;
  // Start keys come first and end keys after them, so the groups nest instead of standing side by
  // side: groups(2) is 9b 06 9b 06 9c 06 9c 06, two levels deep and four bytes per level.
  for (int i = 0; i < levels; ++i) out += "9b 06 ";
  for (int i = 0; i < levels; ++i) out += "9c 06 ";
  return out;
}

// Wraps the given bytes as the body field Ping (key 62), with a length of any size.
std::vector<uint8_t> ping_around(const std::string& inner_hex) {
  auto inner = hex(inner_hex);
  std::vector<uint8_t> len;
  // Writes the length as a varint, low seven bits first, with the high bit set while more follows.
  // groups(99) is 396 bytes: 396 & 127 = 12 gives 8c, then 396 >> 7 = 3 gives 03. The test at the
  // end of the loop makes length 0 still produce one byte.
  for (size_t v = inner.size();; v >>= 7) {
    len.push_back(static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  return concat({hex("62"), len, inner});
}

// Tries each limit at the last accepted depth and at the first refused one, so a shift by one in
// either direction fails.
TEST(CommandCodec, NestingLimitIsHundredLevels) {
  // Top level: each group is one level.
  EXPECT_TRUE(decode(hex(groups(100))).ok());
  auto too_deep = decode(hex(groups(101)));
  ASSERT_FALSE(too_deep.ok());
  // The fragment stops after the slash, leaving open how the path continues through the groups.
  EXPECT_THAT(too_deep.error().message(), HasSubstr("nesting deeper than 100 levels at Command/"));

  // Inside the body, the member itself is the first level.
  EXPECT_TRUE(decode(ping_around(groups(99))).ok());
  // Ping counts as one level, so 100 groups inside it make 101, while the 99 above made exactly
  // 100.
  auto too_deep_body = decode(ping_around(groups(100)));
  ASSERT_FALSE(too_deep_body.ok());
  EXPECT_THAT(too_deep_body.error().message(),
              HasSubstr("nesting deeper than 100 levels at Command.body/Ping/(group 99)"));
}

TEST(CommandCodec, ManyUnterminatedGroupsFailWithoutExhaustingTheStack) {
  // These 200000 bytes are start keys without an end. Expecting the depth error, and not a missing
  // end-group key, proves that the decoder stops descending at the limit and does not recurse once
  // per key until the input runs out.
  std::vector<uint8_t> open;
  for (int i = 0; i < 100000; ++i) open.insert(open.end(), {0x9b, 0x06});
  auto decoded = decode(open);
  ASSERT_FALSE(decoded.ok());
  EXPECT_THAT(decoded.error().message(), HasSubstr("nesting deeper than 100 levels"));
}

}  // namespace
}  // namespace vt::v1
