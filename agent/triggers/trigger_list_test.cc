/*
 * Checks the trigger list parser through its public function only: a document that fills every
 * field, the two ways to give no minimum version, and a table of refused documents with the start
 * of each error. No fixture is needed, since each call takes a text and returns a value or an
 * error.
 */
#include "agent/triggers/trigger_list.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(TriggerListTest, ReadsEveryMemberAndSkipsUnknownOnes) {
  // The numbers sit at both ends of their types: 255 and 0 for tier, 4294967295 and 0 for grace_s.
  // The unknown members hold a nested map and a null, so a whole value must be skipped and not
  // just a plain one. In the second entry hook_path is null and hook_schema_version is left out,
  // and both must read as nullopt.
  auto list = parse_remote_trigger_list(R"({
    "version": 7, "min_app_version": "0.1.0", "extra": {"a": [1, 2]},
    "triggers": [
      {"process": "Aider", "source": "cli", "tier": 255, "hook_path": "~/.aider",
       "grace_s": 4294967295, "hook_schema_version": "2", "note": null},
      {"process": "zed", "source": "ide", "tier": 0, "grace_s": 0, "hook_path": null}
    ]})");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (RemoteTriggerList{
                       7,
                       "0.1.0",
                       {{"Aider", "cli", 255, "~/.aider", 4294967295u, "2"},
                        {"zed", "ide", 0, std::nullopt, 0, std::nullopt}},
                   }));
}

TEST(TriggerListTest, MinAppVersionMayBeMissingOrNull) {
  // A member left out never reaches its case in the reader, while a null goes through
  // optional_string; both ways must end in nullopt.
  for (const char* doc : {R"({"version":1,"triggers":[]})",
                          R"({"version":1,"min_app_version":null,"triggers":[]})"}) {
    auto list = parse_remote_trigger_list(doc);
    ASSERT_TRUE(list.ok()) << doc;
    EXPECT_EQ(list->min_app_version, std::nullopt);
  }
}

TEST(TriggerListTest, EveryFaultFailsTheWholeDocument) {
  // A valid entry, placed ahead of a bad one in a row below, to show that good entries do not save
  // a list in which a later one fails.
  const std::string entry = R"({"process":"x","source":"s","tier":1,"grace_s":5})";
  const struct {
    std::string doc;
    std::string error;  // the start of the message
  } cases[] = {
      {R"({"version":1,"version":2,"triggers":[]})", "duplicate field `version`"},
      {R"({"version":1,"triggers":[{"process":"a","process":"b","source":"s","tier":1,"grace_s":5}]})",
       "duplicate field `process`"},
      {R"({"triggers":[]})", "missing field `version`"},
      {R"({"version":1})", "missing field `triggers`"},
      {R"({"version":1,"triggers":[{"process":"x","source":"s","tier":1}]})",
       "missing field `grace_s`"},
      {R"({"version":1,"triggers":[{"source":"s","tier":1,"grace_s":5}]})",
       "missing field `process`"},
      {R"({"version":"1","triggers":[]})", "invalid type: string \"1\", expected u32"},
      {R"({"version":-1,"triggers":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296,"triggers":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1.5,"triggers":[]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":1,"triggers":{}})", "invalid type: map, expected a sequence"},
      {R"({"version":1,"triggers":[{"process":"x","source":"s","tier":256,"grace_s":5}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"version":1,"triggers":[{"process":"x","source":"s","tier":300,"grace_s":5}]})",
       "invalid value: integer `300`, expected u8"},
      {R"({"version":1,"triggers":[{"process":7,"source":"s","tier":1,"grace_s":5}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"version":1,"triggers":[{"process":null,"source":"s","tier":1,"grace_s":5}]})",
       "invalid type: null, expected a string"},
      {R"({"version":1,"triggers":[{"process":"x","source":"s","tier":1,"grace_s":5,"hook_path":1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version":1,"min_app_version":1,"triggers":[]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version":1,"triggers":[)" + entry + R"(,"claude"]})",
       "invalid type: string \"claude\", expected struct RemoteTriggerEntry"},
      {R"([1,[]])", "invalid type: sequence, expected struct RemoteTriggerList"},
      {R"({"version":1,"triggers":[]} x)", "trailing characters"},
      {R"({"version":1,"triggers":[)", "EOF while parsing"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto list = parse_remote_trigger_list(c.doc);
    // Stops at the first document wrongly accepted, because the next check reads the error, which
    // only a failed result has.
    ASSERT_FALSE(list.ok()) << c.doc;
    // Only as many characters as the expected text has are compared, so a row need not spell out
    // what follows in the message.
    EXPECT_EQ(list.error().message().substr(0, c.error.size()), c.error)
        << c.doc << " -> " << list.error().message();
  }
}

}  // namespace
}  // namespace vt
