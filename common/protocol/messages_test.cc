/*
 * Pins the control protocol's wire text byte for byte and the reader's rules for accepting it. One
 * table of replies paired with their JSON drives two tests: the writer must produce the text from
 * the struct, and the reader must produce the struct from the text. Further tests cover requests
 * refused for bad UTF-8, the required, default and optional members of a reply with the start of
 * each error message, numbers at the integer limits, and the length prefix of a frame. A change to
 * member order or to an error text shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/protocol/frame.h"
#include "common/protocol/messages.h"

namespace vt {
namespace {

IpcResponse with_status(StatusData s) {
  IpcResponse r;
  r.success = true;
  r.status = std::move(s);
  return r;
}

// The argument is a JSON value, so passing nullptr gives a reply whose `data` is present and holds
// null, which differs from a reply without `data`.
IpcResponse with_data(nlohmann::json data) {
  IpcResponse r;
  r.success = true;
  r.data = std::move(data);
  return r;
}

// A reply and its exact text. The name only serves to label a failing row.
struct Golden {
  const char* name;
  IpcResponse reply;
  std::string json;
};

// Builds the rows afresh on each call, so a test that alters a reply cannot affect another one.
std::vector<Golden> goldens() {
  IpcResponse audit_empty;
  audit_empty.success = true;
  // emplace() makes the list present but empty. Without it the optional stays absent and the
  // "audit" member would be missing from the text.
  audit_empty.audit.emplace();

  IpcResponse audit_rows;
  audit_rows.success = true;
  // The second row has neither session nor detail, to show both written as null instead of left
  // out.
  audit_rows.audit = std::vector<AuditEntry>{
      {1700000000123, "s-1", "session_start", "manual"},
      {1699999999000, std::nullopt, "panic", std::nullopt},
  };

  IpcResponse offer;
  offer.success = true;
  offer.pairing_offer = "v2|a2V5|dXVpZA==";

  // Filled in reverse order: the writer sorts the keys.
  nlohmann::json device = nlohmann::json::object();
  device["paired_at"] = 1700000000000;
  device["name"] = "Phone";
  device["last_seen_at"] = nullptr;
  device["device_id"] = "d-1";

  nlohmann::json entry = nlohmann::json::object();
  entry["whitelisted"] = false;
  entry["domain"] = "reddit.com";
  entry["active"] = true;
  nlohmann::json blocklist = nlohmann::json::object();
  blocklist["session_active"] = true;
  // array() keeps the single entry wrapped in a list, so `domains` is an array even for one
  // element.
  blocklist["domains"] = nlohmann::json::array({entry});

  // nlohmann reads a braced list of pairs that each start with a string as an object. The members
  // are out of order on purpose of the expected text below, which has them sorted from `ended_at`
  // to `was_completed`.
  nlohmann::json session = {{"trigger_source", "claude"},  {"was_completed", true},
                            {"started_at", 1700000000000}, {"session_id", "s-1"},
                            {"mac_blocked", true},         {"ios_blocked", false},
                            {"ended_at", nullptr}};
  // 30u is stored as an unsigned integer and the other whole numbers here as signed ones. nlohmann
  // compares the two kinds by value, so the read-back test does not depend on which kind the
  // reader picks.
  nlohmann::json trigger = {{"process", "claude"}, {"grace_s", 30u}, {"enabled", true}};
  nlohmann::json error_row = {{"source", nullptr}, {"last_seen", 5}, {"event", "x"}, {"count", 2}};

  // Adjacent raw literals join without a gap, so each expected text is one compact line. The
  // status rows leave different optional members out to show that absent ones vanish, and "paused"
  // has a start of -5 to show that the sign survives. In the "escapes" row the space after \x01
  // matters: a hex escape takes as many hex digits as follow, so \x01e would be a single byte.
  return {
      {"ok", IpcResponse::ok("session stopped"), R"({"ok":true,"message":"session stopped"})"},
      {"error", IpcResponse::error("no active session"),
       R"({"ok":false,"error":"no active session"})"},
      {"bare ok", IpcResponse{.success = true}, R"({"ok":true})"},
      {"idle", with_status({.state = "idle"}),
       R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"disabled":false}})"},
      {"grace",
       with_status({.state = "grace_period", .trigger_source = "claude", .ends_at = 1700000030}),
       R"({"ok":true,"status":{"state":"grace_period","trigger_source":"claude",)"
       R"("ends_at":1700000030,"mac_blocked":false,"disabled":false}})"},
      {"blocking",
       with_status({.state = "blocking_active",
                    .session_id = "s-1",
                    .trigger_source = "manual",
                    .started_at = 1700000000,
                    .ends_at = 1700014400,
                    .mac_blocked = true,
                    .disabled = true,
                    .update = UpdateStatus{"0.2.0", true, false, "https://x/notes"}}),
       R"({"ok":true,"status":{"state":"blocking_active","session_id":"s-1",)"
       R"("trigger_source":"manual","started_at":1700000000,"ends_at":1700014400,)"
       R"("mac_blocked":true,"disabled":true,"update":{"latest":"0.2.0","is_behind":true,)"
       R"("critical":false,"release_notes_url":"https://x/notes"}}})"},
      {"unblocking", with_status({.state = "unblocking", .session_id = "s-1"}),
       R"({"ok":true,"status":{"state":"unblocking","session_id":"s-1","mac_blocked":false,)"
       R"("disabled":false}})"},
      {"paused",
       with_status({.state = "paused",
                    .session_id = "s-1",
                    .trigger_source = "codex",
                    .started_at = -5,
                    .ends_at = 1700000300,
                    .update = UpdateStatus{"0.1.20", false, true, std::nullopt}}),
       R"({"ok":true,"status":{"state":"paused","session_id":"s-1","trigger_source":"codex",)"
       R"("started_at":-5,"ends_at":1700000300,"mac_blocked":false,"disabled":false,)"
       R"("update":{"latest":"0.1.20","is_behind":false,"critical":true}}})"},
      {"helper answered", with_status({.state = "idle", .helper = HelperStatus{.answered = true}}),
       R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"disabled":false,)"
       R"("helper":{"answered":true}}})"},
      {"helper refused",
       with_status({.state = "blocking_active",
                    .update = UpdateStatus{"0.2.0", true, false, std::nullopt},
                    .helper = HelperStatus{true, "/etc/hosts is a symbolic link"}}),
       R"({"ok":true,"status":{"state":"blocking_active","mac_blocked":false,"disabled":false,)"
       R"("update":{"latest":"0.2.0","is_behind":true,"critical":false},)"
       R"("helper":{"answered":true,"error":"/etc/hosts is a symbolic link"}}})"},
      {"helper silent", with_status({.state = "idle", .helper = HelperStatus{false, "gone"}}),
       R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"disabled":false,)"
       R"("helper":{"answered":false,"error":"gone"}}})"},
      {"audit empty", audit_empty, R"({"ok":true,"audit":[]})"},
      {"audit rows", audit_rows,
       R"({"ok":true,"audit":[{"timestamp":1700000000123,"session_id":"s-1",)"
       R"("operation":"session_start","detail":"manual"},{"timestamp":1699999999000,)"
       R"("session_id":null,"operation":"panic","detail":null}]})"},
      {"pair", offer, R"({"ok":true,"pairing_offer":"v2|a2V5|dXVpZA=="})"},
      {"devices", with_data(nlohmann::json::array({device})),
       R"({"ok":true,"data":[{"device_id":"d-1","last_seen_at":null,"name":"Phone",)"
       R"("paired_at":1700000000000}]})"},
      {"sessions", with_data(nlohmann::json::array({session})),
       R"({"ok":true,"data":[{"ended_at":null,"ios_blocked":false,"mac_blocked":true,)"
       R"("session_id":"s-1","started_at":1700000000000,"trigger_source":"claude",)"
       R"("was_completed":true}]})"},
      {"triggers", with_data(nlohmann::json::array({trigger})),
       R"({"ok":true,"data":[{"enabled":true,"grace_s":30,"process":"claude"}]})"},
      {"blocklist", with_data(blocklist),
       R"({"ok":true,"data":{"domains":[{"active":true,"domain":"reddit.com",)"
       R"("whitelisted":false}],"session_active":true}})"},
      {"errors", with_data(nlohmann::json::array({error_row})),
       R"({"ok":true,"data":[{"count":2,"event":"x","last_seen":5,"source":null}]})"},
      {"version", with_data({{"agent", "0.1.20"}}), R"({"ok":true,"data":{"agent":"0.1.20"}})"},
      {"empty list", with_data(nlohmann::json::array()), R"({"ok":true,"data":[]})"},
      {"null data", with_data(nullptr), R"({"ok":true,"data":null})"},
      {"escapes", IpcResponse::ok("q\" b\\ n\n t\t c\x01 e\xc3\xa9 \xe2\x80\x94"),
       "{\"ok\":true,\"message\":\"q\\\" b\\\\ n\\n t\\t c\\u0001 e\xc3\xa9 \xe2\x80\x94\"}"},
  };
}

TEST(IpcResponseToJson, WritesEachReplyShapeExactly) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    // Comparing text and not parsed values also catches changed member order, stray whitespace and
    // absent members that are written anyway.
    EXPECT_EQ(g.reply.to_json(), g.json);
  }
}

TEST(IpcResponseToJson, MalformedUtf8IsReplacedSoTheOutputStaysValid) {
  // Replacement works byte by byte for a sequence that is cut short: \xff becomes one U+FFFD, and
  // \xe2\x80, which lacks its third byte, becomes two. The expected text therefore holds three
  // replacement characters, each spelled ef bf bd.
  EXPECT_EQ(IpcResponse::error("bad \xff byte \xe2\x80").to_json(),
            "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte \xef\xbf\xbd\xef\xbf\xbd\"}");
}

TEST(SerializeCliRequest, RefusesTextThatIsNotUtf8NamingTheMember) {
  namespace r = cli_request;
  struct Case {
    CliRequest request;
    const char* member;
  };
  // Each row breaks UTF-8 in its own way: bytes that never occur in it, a lead byte with nothing
  // after it (\xe9), an overlong form, an encoded surrogate (\xed\xa0\x80 would be U+D800) and a
  // truncated sequence. The literal "ab\xff" is split before "c" because \xffc would be read as
  // one hex escape. Members before the bad one are well-formed, so a wrong name in the message
  // stands out.
  const std::vector<Case> cases = {
      {r::ProvisionRelaySecret{"\xff\xfe"}, "value"},
      {r::AddTrigger{"ab\xff"
                     "c",
                     30},
       "process"},
      {r::RenameDevice{"id-1", "Caf\xe9"}, "new_name"},
      {r::Whitelist{"a.com", 1000, std::string("over\xc0\xaf")}, "reason"},  // overlong "/"
      {r::Hook{"session-start", "claude", std::string("\xed\xa0\x80")}, "ide_session_id"},
      {r::AddBlocklist{"x.com\xe2\x80"}, "domain"},  // cut short
  };
  for (const auto& c : cases) {
    auto written = serialize_cli_request(c.request);
    // ASSERT ends the test at once, because the next line reads an error that exists only after a
    // failure.
    ASSERT_FALSE(written.ok()) << c.member;
    EXPECT_EQ(written.error().message(), std::string("`") + c.member + "` is not valid UTF-8");
  }
  // Well-formed text of any script goes out as it is.
  EXPECT_EQ(
      serialize_cli_request(r::RenameDevice{"id-1", "Caf\xc3\xa9 \xf0\x9f\x93\xb1"}).value(),
      "{\"cmd\":\"rename_device\",\"id\":\"id-1\",\"new_name\":\"Caf\xc3\xa9 \xf0\x9f\x93\xb1\"}");
}

TEST(DeserializeIpcResponse, ReadsBackEveryWrittenShape) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    // Reads the table's text and not the output of to_json(), so a mistake shared by writer and
    // reader cannot cancel itself out.
    auto back = deserialize_ipc_response(g.json);
    ASSERT_TRUE(back.ok()) << back.error().message();
    IpcResponse want = g.reply;
    if (want.data && want.data->is_null()) want.data.reset();  // null reads as absent
    EXPECT_EQ(back.value(), want);
  }
}

TEST(DeserializeIpcResponse, AppliesRequiredDefaultAndOptionalRules) {
  struct Case {
    const char* body;
    // Only the beginning is compared, which leaves room for whatever follows it in the message,
    // such as a position.
    const char* error_prefix;  // empty: reads
  };
  // The rows pair up. `disabled` may be missing but `mac_blocked` may not; an audit row may lack
  // its session and detail, though the writer spells them as null. Unknown members such as
  // `future` are skipped, whereas a repeated known member fails even when both values agree, as
  // with `state`. A wrong letter in `true` and a body that ends inside it give different errors.
  const Case cases[] = {
      {R"({"ok":true})", ""},
      {R"({"message":"x"})", "missing field `ok`"},
      {R"({"ok":true,"status":{"state":"idle","mac_blocked":false}})", ""},
      {R"({"ok":true,"status":{"state":"idle","disabled":false}})", "missing field `mac_blocked`"},
      {R"({"ok":true,"status":{"mac_blocked":false}})", "missing field `state`"},
      {R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"update":{"latest":"1"}}})", ""},
      {R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"update":{}}})",
       "missing field `latest`"},
      {R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"helper":{"error":"x"}}})",
       "missing field `answered`"},
      {R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"helper":{"answered":1}}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"helper":null}})", ""},
      {R"({"ok":true,"audit":[{"timestamp":1,"operation":"x"}]})", ""},
      {R"({"ok":true,"audit":[{"operation":"x"}]})", "missing field `timestamp`"},
      {R"({"ok":true,"audit":[{"timestamp":1}]})", "missing field `operation`"},
      {R"({"ok":true,"message":null,"error":null,"status":null,"audit":null,"data":null})", ""},
      {R"({"ok":true,"future":[1,2,{"x":null}]})", ""},
      {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"({"ok":true,"status":{"state":"idle","state":"idle","mac_blocked":false}})",
       "duplicate field `state`"},
      {R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"ok":true,"audit":[{"timestamp":1.5,"operation":"x"}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"([true])", "invalid type: sequence, expected struct IpcResponse"},
      {"", "EOF while parsing a value"},
      {R"({"ok":true} x)", "trailing characters"},
      {R"({"ok":trux})", "expected ident"},
      {R"({"ok":tru)", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = deserialize_ipc_response(c.body);
    if (std::string(c.error_prefix).empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with the prefix.
      EXPECT_EQ(got.error().message().rfind(c.error_prefix, 0), 0u) << got.error().message();
    }
  }
  auto defaults = deserialize_ipc_response(
      R"({"ok":true,"status":{"state":"idle","mac_blocked":true,"update":{"latest":"9"}}})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->status->disabled);
  EXPECT_FALSE(defaults->status->update->is_behind);
  EXPECT_FALSE(defaults->status->update->critical);
  EXPECT_FALSE(defaults->status->update->release_notes_url.has_value());
  // A reply of an agent that does not know the helper member: none, and the
  // tool falls back on its own checks.
  EXPECT_FALSE(defaults->status->helper.has_value());
  // An explicit null `error` must read as absent, and the unknown `later` inside the nested object
  // must be skipped just as it is at the top level.
  auto answered = deserialize_ipc_response(
      R"({"ok":true,"status":{"state":"idle","mac_blocked":false,"helper":{"answered":true,)"
      R"("error":null,"later":1}}})");
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ(answered->status->helper, (HelperStatus{true, std::nullopt}));
}

TEST(DeserializeIpcResponse, KeepsDataAsGenericJson) {
  // The two integers are the lowest int64_t and the highest uint64_t. Neither fits the other type,
  // and a double has only 53 bits of precision, so reading either through a double could not
  // guarantee exact integers.
  auto got = deserialize_ipc_response(
      R"({"ok":true,"data":[{"n":-9223372036854775808,"u":18446744073709551615,"f":0.5,)"
      R"("s":"x","b":false,"z":null}]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto& row = (*got->data)[0];
  EXPECT_EQ(row["n"].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(row["u"].get<uint64_t>(), UINT64_MAX);
  // 0.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(row["f"].get<double>(), 0.5);
  EXPECT_EQ(row["s"], "x");
  EXPECT_EQ(row["b"], false);
  EXPECT_TRUE(row["z"].is_null());
}

TEST(Frame, PrefixIsBigEndianLength) {
  EXPECT_EQ(encode_frame_len(0x0A0B0C0D), (std::array<uint8_t, 4>{0x0A, 0x0B, 0x0C, 0x0D}));
  // 0x000FFFFF is 1048575, the largest permitted body length. The next check encodes 1048576, one
  // more, and still gets it back: these two functions convert the number and do not apply the
  // limit.
  EXPECT_EQ(decode_frame_len({0x00, 0x0F, 0xFF, 0xFF}), kMaxIpcFrameLen);
  EXPECT_EQ(decode_frame_len(encode_frame_len(1048576)), 1048576u);
  // Only the low 32 bits of a longer length are written.
  EXPECT_EQ(decode_frame_len(encode_frame_len((uint64_t{1} << 32) + 7)), 7u);
  // The length 6 is given because the prefix contains zero bytes; built from the pointer alone,
  // the string would end before its first character. It counts four prefix bytes and the two of
  // the body.
  EXPECT_EQ(make_frame("{}"), std::string("\0\0\0\x02{}", 6));
}

}  // namespace
}  // namespace vt
