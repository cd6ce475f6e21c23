/*
 * Compares the whole output of the table, audit and export renderers with literal text, so
 * headers, rule widths, padding, fallbacks and line ends are pinned together. The JSON inputs mix
 * ordinary rows with wrong types, nulls, missing members and numbers out of range. Every case uses
 * the Tables fixture, which fixes the time zone first because the renderers print local time.
 */
#include "cli/tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vt::cli {
namespace {

using nlohmann::json;

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 1 replaces a TZ already set in the environment, and tzset() makes the C library take it
    // up. Without this the expected hours would depend on the machine. The setting is not restored
    // and lasts for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// The apostrophe in the first name takes three bytes but counts as one character, so 13 characters
// get 7 blanks. The 38-character name is not cut and pushes its last cell right. A numeric
// device_id shows "-", the escape character becomes U+FFFD, and last_seen_at reads "never" both
// when null and when absent. The 999 ms of the first row are dropped.
TEST_F(Tables, DevicesPadByCharactersAndFallBack) {
  const json rows = json::parse(R"([
    {"device_id": "6F1C2D3E-0000-4000-8000-000000000001", "name": "Anna’s iPhone",
     "last_seen_at": 1700000000999, "paired_at": 1},
    {"device_id": "short", "name": "A name that is much longer than twenty", "last_seen_at": null},
    {"device_id": 7, "name": "evil\u001b[2J"}
  ])");
  EXPECT_EQ(render_devices_table(rows),
            "Device ID                             Name                  Last seen\n"
            "----------------------------------------------------------------------\n"
            "6F1C2D3E-0000-4000-8000-000000000001  Anna’s iPhone         2023-11-14 22:13:20\n"
            "short                                 A name that is much longer than twenty  never\n"
            "-                                     evil\uFFFD[2J              never\n");
}

// The spans are 90500 ms (1m30s, the half second dropped), 7503000 ms (125m3s) and -4000 ms
// (0m-4s). Nine two-byte letters are cut to eight whole ones, which shows that cutting goes by
// characters. In the last row 1.5 is no integer, so the start is blank and the duration reads
// "active".
TEST_F(Tables, SessionsDurationsAndActiveRows) {
  const json rows = json::parse(R"([
    {"session_id": "0123456789abcdef", "started_at": 1700000000000, "ended_at": 1700000090500,
     "trigger_source": "claude"},
    {"session_id": "ééééééééé", "started_at": 1700000000000, "ended_at": null,
     "trigger_source": "manual"},
    {"session_id": "abc", "started_at": 1700000000000, "ended_at": 1700007503000},
    {"started_at": 1700000000000, "ended_at": 1699999996000, "trigger_source": "x"},
    {"session_id": "zz", "started_at": 1.5, "ended_at": 3}
  ])");
  EXPECT_EQ(render_sessions_table(rows),
            "ID        Started              Duration  Source\n"
            "-----------------------------------------------------------------\n"
            "01234567  2023-11-14 22:13:20  1m30s     claude\n"
            "éééééééé  2023-11-14 22:13:20  active    manual\n"
            "abc  2023-11-14 22:13:20  125m3s    -\n"
            "-  2023-11-14 22:13:20  0m-4s     x\n"
            "zz                       active    -\n");
}

// Grace 0 is kept, while a missing value and -5 both show 30. An `enabled` of 1 is not a JSON true
// and gives "no". The ten digits of 4294967295 overrun the eight-wide column and move "yes" two
// places right.
TEST_F(Tables, TriggersGraceAndEnabledFallbacks) {
  const json rows = json::parse(R"([
    {"process": "claude", "grace_s": 30, "enabled": true},
    {"process": "code", "grace_s": 0, "enabled": false},
    {"process": "cursor"},
    {"process": "x", "grace_s": -5, "enabled": 1},
    {"grace_s": 4294967295, "enabled": true}
  ])");
  EXPECT_EQ(render_triggers_table(rows),
            "Process               Grace(s)  Enabled\n"
            "----------------------------------------\n"
            "claude                30        yes\n"
            "code                  0         no\n"
            "cursor                30        no\n"
            "x                     30        no\n"
            "-                     4294967295  yes\n");
}

// The same rows are drawn with the status shown and then hidden. c.com has neither flag set, so it
// shows the dash both times.
TEST_F(Tables, BlocklistStatusWords) {
  const json domains = json::parse(R"([
    {"active": false, "domain": "a.com", "whitelisted": true},
    {"active": true, "domain": "b.com", "whitelisted": false},
    {"active": false, "domain": "c.com", "whitelisted": false}
  ])");
  EXPECT_EQ(render_blocklist_table(domains, true),
            "Domain                            Status\n"
            "--------------------------------------------------\n"
            "a.com                             whitelisted\n"
            "b.com                             blocking\n"
            "c.com                             —\n");
  EXPECT_EQ(render_blocklist_table(domains, false),
            "Domain                            Status\n"
            "--------------------------------------------------\n"
            "a.com                             —\n"
            "b.com                             —\n"
            "c.com                             —\n");
}

// A name off the list that the hosts file still holds says so, whatever
// the column shows otherwise; a block whose names are unknown shows
// "unknown" for every entry.
TEST_F(Tables, BlocklistRowsOfTheBlockInTheFile) {
  // gone.com is also marked active, yet must show the longer wording instead of a plain
  // "blocking".
  const json domains = json::parse(R"([
    {"active": true, "domain": "b.com", "whitelisted": false},
    {"active": true, "domain": "gone.com", "listed": false, "whitelisted": false}
  ])");
  const std::string gone =
      "gone.com                          blocking (removed from the list — leaves the hosts "
      "file when the helper accepts)\n";
  const std::string head =
      "Domain                            Status\n"
      "--------------------------------------------------\n";
  EXPECT_EQ(render_blocklist_table(domains, true),
            head + "b.com                             blocking\n" + gone);
  // Hiding the status blanks b.com but leaves the words of the unlisted row.
  EXPECT_EQ(render_blocklist_table(domains, false),
            head + "b.com                             —\n" + gone);
  // show_status is on and the entry is whitelisted, so "unknown" here proves that names_unknown is
  // tested before both.
  EXPECT_EQ(render_blocklist_table(json::parse(R"([{"active": false, "domain": "a.com",
                                                   "whitelisted": true}])"),
                                   true, true),
            head + "a.com                             unknown\n");
}

// A count of -2 is printed, while 1.5 and 9223372036854775808, one past the signed 64-bit maximum,
// fall back to 0. A last_seen of -1000 ms is one second before the epoch. The last two rows lack
// last_seen and end in the blanks of the separator.
TEST_F(Tables, ErrorsCountFallbacks) {
  const json rows = json::parse(R"([
    {"event": "hosts_apply_failed", "source": "helper", "count": 3, "last_seen": 1700000000000},
    {"event": "relay", "source": null, "count": -2, "last_seen": -1000},
    {"event": "x", "source": "s", "count": 1.5},
    {"event": "y", "source": "s", "count": 9223372036854775808}
  ])");
  EXPECT_EQ(render_errors_table(rows),
            "Event                           Source           Count   Last seen\n"
            "---------------------------------------------------------------------------\n"
            "hosts_apply_failed              helper           3       2023-11-14 22:13:20\n"
            "relay                           -                -2      1969-12-31 23:59:59\n"
            "x                               s                0       \n"
            "y                               s                0       \n");
}

TEST_F(Tables, AuditLinesWithNulls) {
  // The initializers run timestamp, session id, operation, detail; the printed line puts the
  // operation before the session id.
  std::vector<AuditEntry> entries = {
      {1700000000123, std::string("0123456789"), "session_start", std::string("manual")},
      {1700000001000, std::nullopt, "pause", std::nullopt},
      {1700000002000, std::nullopt, "whitelist_grant_long", std::string("a\nb")},
  };
  // "session_start" has 13 characters, one more than its column, so it gets no padding. The line
  // feed in the last detail becomes U+FFFD, which keeps the entry on one line.
  EXPECT_EQ(render_audit(entries),
            "2023-11-14 22:13:20  session_start  01234567  manual\n"
            "2023-11-14 22:13:21  pause         -  \n"
            "2023-11-14 22:13:22  whitelist_grant_long  -  a\uFFFDb\n");
}

TEST_F(Tables, ExportIndentedWithSortedKeys) {
  EXPECT_EQ(render_export(json::array()), "[]\n");
  const json data = json::parse(
      R"([{"trigger_source":"x\u0085","started_at":1,"ended_at":null,"tags":[],"o":{}}])");
  EXPECT_EQ(render_export(data),
            "[\n"
            "  {\n"
            "    \"ended_at\": null,\n"
            "    \"o\": {},\n"
            "    \"started_at\": 1,\n"
            "    \"tags\": [],\n"
            "    \"trigger_source\": \"x\\u0085\"\n"
            "  }\n"
            "]\n");
  // No control character reaches the terminal raw: C0 (the writer's
  // escapes), DEL and C1 all come out as escapes of the same meaning.
  const json controls = json::parse(R"(["\u001b[2J\u007f\u009b", "\u007f"])");
  // dump() escapes the C0 character 1b; 7f and 9b are left to escape_controls. A doubled backslash
  // here is a single one in the output.
  EXPECT_EQ(render_export(controls),
            "[\n"
            "  \"\\u001b[2J\\u007f\\u009b\",\n"
            "  \"\\u007f\"\n"
            "]\n");
}

}  // namespace
}  // namespace vt::cli
