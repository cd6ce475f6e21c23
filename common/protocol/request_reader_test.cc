/*
 * Pins the JSON form of CLI requests in both directions, down to the wording of errors. A table of
 * bodies drives parse_cli_request, each row giving either the request it must yield or the start
 * of its error text. Other tests send requests through serialize_cli_request and parse the result,
 * so the two functions check each other, and fixed JSON strings then hold the written form still.
 * The tests share no state, since helper functions build their rows afresh. Row order matters in
 * one_of_each() alone, where it has to follow the order of the variant's alternatives.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/protocol/messages.h"

namespace vt {
namespace {

namespace r = cli_request;

// Builds an array nested that many levels deep: 3 gives [[[]]], with the innermost array empty.
// Inside an object, 127 levels plus the object make 128 and are read, while 128 plus the object
// make 129 and are refused. The count must not be negative, because it is converted to an unsigned
// string length.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The tail of the unknown-tag error, compared literally, so spelling, order and punctuation all
// count. The tags stand in the same order as the requests in one_of_each(). This list and the
// parser's have to change together, or the row for `Start` fails; the other unknown-tag rows
// compare a shorter prefix.
const char* kAllTags =
    "one of `start`, `stop`, `status`, `hook`, `audit`, `pair`, `pause`, `disable`, `enable`, "
    "`panic`, `whitelist`, `list_devices`, `remove_device`, `rename_device`, `list_sessions`, "
    "`export_sessions`, `list_triggers`, `add_trigger`, `remove_trigger`, `list_blocklist`, "
    "`add_blocklist`, `remove_blocklist`, `report_errors`, `get_version`, "
    "`provision_relay_secret`";

// One row of the parse table. With want set, the body must parse to exactly that request and
// error_prefix is not looked at. With want empty, the body must be refused, and error_prefix needs
// some text to prove anything, since comparing zero characters would match whatever message came
// back.
struct ReadCase {
  std::string body;
  std::optional<CliRequest> want;  // the request, or
  std::string error_prefix;        // the start of the error text
};

// Some rows fix which error wins when a body has several. A second `cmd` is refused before its
// value is read, so a body cut off right after that key still reports the duplicate, and `nope` is
// refused before the broken text behind it. Depth wins over length: "stop" followed by 128 nested
// arrays reports the recursion limit, although one extra element is already too many. Keys are
// case-sensitive, so `CMD` counts as an unknown key and leaves `cmd` missing.
std::vector<ReadCase> read_cases() {
  // Integer rows probe both sides of a limit. 18446744073709551615 is the largest u64, and one
  // more is reported as floating point. 9223372036854775808 is too big for i64 but still fits 64
  // unsigned bits, so it is an invalid value, not an invalid type. 1e2 equals 100 yet is refused,
  // because the exponent makes it floating point. In array form the tag is not counted, so
  // ["start"] has length 0; there duration_secs must be present, if only as null, while source may
  // still be left off.
  return {
      // The tag may stand anywhere; source defaults to "manual".
      {R"({"cmd":"start","duration_secs":2700,"source":"manual"})", r::Start{2700, "manual"}, ""},
      {R"({"source":"cli","duration_secs":5,"cmd":"start"})", r::Start{5, "cli"}, ""},
      {R"({"cmd":"start"})", r::Start{std::nullopt, "manual"}, ""},
      {R"({"cmd":"start","duration_secs":null})", r::Start{std::nullopt, "manual"}, ""},
      {R"({"cmd":"start","source":null})", std::nullopt, "invalid type: null, expected a string"},
      // Tag errors.
      {R"({"cmd":"Start"})", std::nullopt,
       std::string("unknown variant `Start`, expected ") + kAllTags + " at line 1 column"},
      {R"({"cmd":1})", std::nullopt, "invalid type: integer `1`, expected variant identifier"},
      {R"({"cmd":null})", std::nullopt, "invalid type: null, expected variant identifier"},
      {R"({"cmd":"stop","cmd":"stop"})", std::nullopt, "duplicate field `cmd`"},
      {R"({"cmd":"stop","cmd":)", std::nullopt, "duplicate field `cmd`"},
      {R"({"cmd":"nope",)", std::nullopt, "unknown variant `nope`"},
      {R"({})", std::nullopt, "missing field `cmd`"},
      {R"({"duration_secs":5})", std::nullopt, "missing field `cmd`"},
      {R"({"CMD":"stop"})", std::nullopt, "missing field `cmd`"},
      // Unit variants ignore every other member.
      {R"({"cmd":"stop","x":[1,{"y":null}],"z":true,"x":"again"})", r::Stop{}, ""},
      {R"({"extra":1.5e3,"cmd":"status"})", r::Status{}, ""},
      {R"({"cmd":"get_version","value":null})", r::GetVersion{}, ""},
      // Required members, duplicates and ignored keys of struct variants.
      {R"({"cmd":"pause"})", std::nullopt, "missing field `duration_secs`"},
      {R"({"cmd":"pause","duration_secs":null})", std::nullopt, "invalid type: null, expected u64"},
      {R"({"cmd":"pause","duration_secs":300,"unknown":{"a":[]}})", r::Pause{300}, ""},
      {R"({"cmd":"hook","event":"x","source":"y","event":"z"})", std::nullopt,
       "duplicate field `event`"},
      {R"({"cmd":"hook","event":"session-start","source":"claude","ide_session_id":"abc"})",
       r::Hook{"session-start", "claude", "abc"}, ""},
      {R"({"cmd":"hook","event":"session-end","source":"cursor"})",
       r::Hook{"session-end", "cursor", std::nullopt}, ""},
      {R"({"cmd":"hook","source":"cursor"})", std::nullopt, "missing field `event`"},
      {R"({"cmd":"remove_device","name":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"list_sessions","today_only":1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"list_sessions","today_only":false})", r::ListSessions{false}, ""},
      {R"({"cmd":"audit"})", r::Audit{std::nullopt}, ""},
      {R"({"cmd":"audit","since_ms":-1})", r::Audit{-1}, ""},
      // Integer widths: no fraction, no exponent, no value outside the type.
      {R"({"cmd":"pause","duration_secs":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"cmd":"pause","duration_secs":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"cmd":"pause","duration_secs":1e2})", std::nullopt,
       "invalid type: floating point `100.0`, expected u64"},
      {R"({"cmd":"pause","duration_secs":"5"})", std::nullopt,
       "invalid type: string \"5\", expected u64"},
      {R"({"cmd":"pause","duration_secs":true})", std::nullopt,
       "invalid type: boolean `true`, expected u64"},
      {R"({"cmd":"pause","duration_secs":[]})", std::nullopt,
       "invalid type: sequence, expected u64"},
      {R"({"cmd":"pause","duration_secs":{}})", std::nullopt, "invalid type: map, expected u64"},
      {R"({"cmd":"pause","duration_secs":18446744073709551615})", r::Pause{18446744073709551615ull},
       ""},
      {R"({"cmd":"pause","duration_secs":18446744073709551616})", std::nullopt,
       "invalid type: floating point"},
      {R"({"cmd":"pause","duration_secs":-0})", r::Pause{0}, ""},
      {R"({"cmd":"add_trigger","process":"zed","grace_s":4294967295})",
       r::AddTrigger{"zed", 4294967295u}, ""},
      {R"({"cmd":"add_trigger","process":"zed","grace_s":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"whitelist","domain":"a.com","duration_ms":-5000})",
       r::Whitelist{"a.com", -5000, std::nullopt}, ""},
      {R"({"cmd":"whitelist","domain":"a.com","duration_ms":-9223372036854775808,"reason":null})",
       r::Whitelist{"a.com", INT64_MIN, std::nullopt}, ""},
      {R"({"cmd":"whitelist","domain":"a.com","duration_ms":9223372036854775807,"reason":"x"})",
       r::Whitelist{"a.com", INT64_MAX, "x"}, ""},
      {R"({"cmd":"whitelist","domain":"a.com","duration_ms":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"cmd":"whitelist","domain":"a.com","duration_ms":-9223372036854775809})", std::nullopt,
       "invalid value: integer `-9223372036854775809`, expected i64"},
      // What may surround the value.
      {"\t\r\n {\"cmd\":\"stop\"}\n", r::Stop{}, ""},
      {R"({"cmd":"stop"}{"cmd":"stop"})", std::nullopt, "trailing characters at line 1 column 15"},
      {"{\n\"cmd\":\"stop\"}\nx", std::nullopt, "trailing characters at line 3 column 1"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {" \n\t", std::nullopt, "EOF while parsing a value"},
      {"\f{\"cmd\":\"stop\"}", std::nullopt, "expected value"},
      {"5", std::nullopt, "invalid type: integer `5`, expected internally tagged enum CliRequest"},
      {R"("start")", std::nullopt,
       "invalid type: string \"start\", expected internally tagged enum CliRequest"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum CliRequest"},
      // Syntax.
      {R"({"cmd":"stop")", std::nullopt, "EOF while parsing an object"},
      {R"({cmd:"stop"})", std::nullopt, "key must be a string"},
      {R"({"cmd" "stop"})", std::nullopt, "expected `:`"},
      {R"({"cmd":})", std::nullopt, "expected value"},
      {R"({"cmd":"stop",})", std::nullopt, "trailing comma"},
      {R"({"cmd":"stop" "x":1})", std::nullopt, "expected `,` or `}`"},
      {R"({"cmd":"stop","x":[1 2]})", std::nullopt, "expected `,` or `]`"},
      {R"({"cmd":"stop","x":01})", std::nullopt, "expected `,` or `}`"},
      {R"({"cmd":"stop","x":-})", std::nullopt, "invalid number"},
      {R"({"cmd":"stop","x":1.})", std::nullopt, "invalid number"},
      {R"({"cmd":"stop","x":tru})", std::nullopt, "expected ident"},
      {"{\"cmd\":\"st\x01op\"}", std::nullopt, "control character (\\u0000-\\u001F)"},
      {"{\"cmd\":\"remove_device\",\"name\":\"\xff\"}", std::nullopt, "invalid unicode code point"},
      {R"({"cmd":"stop","x":"\q"})", std::nullopt, "invalid escape"},
      {R"({"cmd":"stop","x":"\ud800"})", std::nullopt, "lone leading surrogate in hex escape"},
      {R"({"cmd":"remove_device","name":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/"})",
       r::RemoveDevice{"caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ /"}, ""},
      {"{\"cmd\":\"remove_device\",\"name\":\"\xe2\x9c\x93\"}", r::RemoveDevice{"\xe2\x9c\x93"},
       ""},
      // Depth: 128 levels are read, 129 are refused (the outer object is one).
      {R"({"cmd":"stop","x":)" + nested_arrays(127) + "}", r::Stop{}, ""},
      {R"({"cmd":"stop","x":)" + nested_arrays(128) + "}", std::nullopt,
       "recursion limit exceeded"},
      {"[\"stop\"," + nested_arrays(127) + "]", std::nullopt, "invalid length 1"},
      {"[\"stop\"," + nested_arrays(128) + "]", std::nullopt, "recursion limit exceeded"},
      {nested_arrays(200), std::nullopt, "recursion limit exceeded"},
      // Array form.
      {R"(["start",60,"cli"])", r::Start{60, "cli"}, ""},
      {R"(["start",null])", r::Start{std::nullopt, "manual"}, ""},
      {R"(["start"])", std::nullopt,
       "invalid length 0, expected struct variant CliRequest::Start with 2 elements"},
      {R"(["start",60,"cli",1])", std::nullopt,
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["start",60,null])", std::nullopt, "invalid type: null, expected a string"},
      {R"(["pause"])", std::nullopt,
       "invalid length 0, expected struct variant CliRequest::Pause with 1 element"},
      {R"(["rename_device","id-1"])", std::nullopt,
       "invalid length 1, expected struct variant CliRequest::RenameDevice with 2 elements"},
      {R"(["rename_device","id-1","Phone"])", r::RenameDevice{"id-1", "Phone"}, ""},
      {R"(["stop"])", r::Stop{}, ""},
      {R"(["stop",1])", std::nullopt, "invalid length 1, expected 0 elements in sequence"},
      {R"([])", std::nullopt, "missing field `cmd`"},
      {R"([1])", std::nullopt, "invalid type: integer `1`, expected variant identifier"},
      {R"(["bogus"])", std::nullopt, "unknown variant `bogus`"},
      {R"(["stop",])", std::nullopt, "trailing comma"},
      {R"(["stop")", std::nullopt, "EOF while parsing a list"},
  };
}

TEST(ParseCliRequest, FollowsEveryReadingRule) {
  for (const auto& c : read_cases()) {
    // Adds the body to the output of a failure in this pass, as the rows have no names to tell
    // them apart.
    SCOPED_TRACE(c.body);
    auto got = parse_cli_request(c.body);
    if (c.want) {
      // ASSERT ends the whole test at the first row that fails here, so later rows do not run. It
      // also keeps value() from being called on an error.
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Equality covers the alternative as well as its members, so reading `status` as Stop fails
      // even though neither carries data.
      EXPECT_EQ(got.value(), *c.want);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when got does hold
      // a request, so value() is valid there.
      ASSERT_FALSE(got.ok()) << "read as tag " << cli_request_tag(got.value());
      // Comparing a prefix lets a row leave out the position or a long tail. A message shorter
      // than the prefix is compared whole and fails, because substr() from 0 does not throw.
      EXPECT_EQ(got.error().message().substr(0, c.error_prefix.size()), c.error_prefix)
          << got.error().message();
    }
  }
}

TEST(ParseCliRequest, ErrorsNameTheLineAndColumn) {
  // Columns count from 1 and start again after a newline. On the second line two spaces, the
  // quoted x, the colon and one space fill columns 1 to 7, so the brace standing where a value
  // belongs is column 8.
  auto got = parse_cli_request("{\"cmd\":\"stop\",\n  \"x\": }");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "expected value at line 2 column 8");
}

// One request of every variant, with every optional member set where the
// variant has one.
std::vector<CliRequest> one_of_each() {
  // Each request must sit at the index its type has in the variant, because the round-trip test
  // checks index() against the position. A new alternative needs its row at the same place.
  // Several values are picked to strain the writer and reader: quotes, a newline, a control byte
  // and UTF-8 text, a negative duration, and 4294967295, the largest value a u32 member can hold.
  return {
      r::Start{2700, "manual"},
      r::Stop{},
      r::Status{},
      r::Hook{"session-start", "claude", "sess-1"},
      r::Audit{1700000000000},
      r::Pair{},
      r::Pause{300},
      r::Disable{},
      r::Enable{},
      r::Panic{},
      r::Whitelist{"news.example", -5000, "reading docs"},
      r::ListDevices{},
      r::RemoveDevice{"My Phone \"2\""},
      r::RenameDevice{"dev-1", "Caf\xc3\xa9\n"},
      r::ListSessions{true},
      r::ExportSessions{},
      r::ListTriggers{},
      r::AddTrigger{"zed", 4294967295u},
      r::RemoveTrigger{"zed"},
      r::ListBlocklist{},
      r::AddBlocklist{"example.com"},
      r::RemoveBlocklist{"example.com"},
      r::ReportErrors{},
      r::GetVersion{},
      r::ProvisionRelaySecret{"c2VjcmV0\x01"},
  };
}

TEST(SerializeCliRequest, EveryVariantReadsBackUnchanged) {
  const auto all = one_of_each();
  for (size_t i = 0; i < all.size(); ++i) {
    // Catches a row that was left out, doubled or moved before its round trip could pass and hide
    // the gap.
    ASSERT_EQ(all[i].index(), i) << "one request per variant, in order";
    const std::string body = serialize_cli_request(all[i]).value();
    SCOPED_TRACE(body);
    auto back = parse_cli_request(body);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // The comparison is between requests and not text, so it does not notice a change in member
    // order or spacing. The golden strings below cover that.
    EXPECT_EQ(back.value(), all[i]);
  }
  // Absent optional members are left out and read back as absent.
  for (const CliRequest& req :
       std::vector<CliRequest>{r::Start{std::nullopt, "cli"}, r::Hook{"session-end", "cursor", {}},
                               r::Audit{}, r::Whitelist{"a", 1, {}}}) {
    // The source here is "cli" because the reader fills in "manual" when the key is absent, so a
    // writer that dropped the source would go unnoticed with "manual". The {} members are empty
    // optionals.
    auto back = parse_cli_request(serialize_cli_request(req).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), req);
  }
}

// Compares exact text because a round trip cannot: the reader takes members in varying order and
// accepts null for an absent optional, so a writer that changed either would still read back
// correctly.
TEST(SerializeCliRequest, WritesCompactMembersInTableOrder) {
  struct Golden {
    CliRequest req;
    const char* json;
  };
  const Golden goldens[] = {
      {r::Start{std::nullopt, "manual"}, R"({"cmd":"start","source":"manual"})"},
      {r::Start{2700, "manual"}, R"({"cmd":"start","duration_secs":2700,"source":"manual"})"},
      {r::Stop{}, R"({"cmd":"stop"})"},
      {r::Hook{"session-start", "claude", "x"},
       R"({"cmd":"hook","event":"session-start","source":"claude","ide_session_id":"x"})"},
      {r::Hook{"session-end", "cursor", {}},
       R"({"cmd":"hook","event":"session-end","source":"cursor"})"},
      {r::Audit{}, R"({"cmd":"audit"})"},
      {r::Audit{-3}, R"({"cmd":"audit","since_ms":-3})"},
      {r::Whitelist{"a.com", 90000, {}},
       R"({"cmd":"whitelist","domain":"a.com","duration_ms":90000})"},
      {r::Whitelist{"a.com", 1, "r"},
       R"({"cmd":"whitelist","domain":"a.com","duration_ms":1,"reason":"r"})"},
      {r::RenameDevice{"i", "n"}, R"({"cmd":"rename_device","id":"i","new_name":"n"})"},
      {r::ListSessions{false}, R"({"cmd":"list_sessions","today_only":false})"},
      {r::AddTrigger{"zed", 30}, R"({"cmd":"add_trigger","process":"zed","grace_s":30})"},
      {r::ProvisionRelaySecret{"a\"b\\c\x1f"},
       R"({"cmd":"provision_relay_secret","value":"a\"b\\c\u001f"})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all the strings that differ.
  for (const auto& g : goldens) EXPECT_EQ(serialize_cli_request(g.req).value(), g.json);
}

}  // namespace
}  // namespace vt
