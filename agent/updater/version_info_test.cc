/*
 * Checks the update notice parser against a table of whole documents, accepted and refused, and
 * the prefix stripping on its own.
 */
#include "agent/updater/version_info.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(VersionInfoTest, Documents) {
  const struct {
    const char* doc;
    // Empty for a document that must be refused; only then is the error text below compared.
    std::optional<VersionInfo> info;
    const char* error;  // start of the message when it fails
  } cases[] = {
      {R"({"latest_stable":"v0.2.0"})", VersionInfo{"v0.2.0"}, ""},
      {R"({"latest_stable":"0.2.0","min_supported":"0.1.0","critical_security_update":true,
           "release_notes_url":"https://notes.invalid/0.2.0","channel":"beta"})",
       VersionInfo{"0.2.0", "0.1.0", true, "https://notes.invalid/0.2.0"}, ""},
      {R"({"latest_stable":"0.2.0","min_supported":null,"release_notes_url":null})",
       VersionInfo{"0.2.0"}, ""},
      // Texts are kept as received; the tool cleans them when it prints.
      {R"({"latest_stable":"0.2.0\u001b[31m"})", VersionInfo{"0.2.0\x1b[31m"}, ""},
      {R"({"min_supported":"0.1.0"})", std::nullopt, "missing field `latest_stable`"},
      {R"({"latest_stable":"1","latest_stable":"2"})", std::nullopt,
       "duplicate field `latest_stable`"},
      {R"({"latest_stable":2})", std::nullopt, "invalid type: integer `2`, expected a string"},
      {R"({"latest_stable":"1","critical_security_update":"yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"latest_stable":"1","critical_security_update":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {R"(["0.2.0"])", std::nullopt, "invalid type: sequence, expected struct VersionInfo"},
      {R"({"latest_stable":"1"}{})", std::nullopt, "trailing characters"},
      {"<html>", std::nullopt, "expected value"},
  };
  for (const auto& c : cases) {
    auto info = parse_version_info(c.doc);
    if (c.info) {
      ASSERT_TRUE(info.ok()) << c.doc << ": " << info.error().message();
      // All fields are compared, so those left out of the expected value must hold their defaults:
      // VersionInfo{"v0.2.0"} also demands a false critical flag and no minimum or notes URL.
      EXPECT_EQ(*info, *c.info) << c.doc;
    } else {
      ASSERT_FALSE(info.ok()) << c.doc;
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means that the message begins with the expected text.
      EXPECT_EQ(info.error().message().rfind(c.error, 0), 0u)
          << c.doc << " -> " << info.error().message();
    }
  }
}

TEST(VersionInfoTest, StripsEveryLeadingLowerCaseV) {
  EXPECT_EQ(strip_leading_v("v0.2.0"), "0.2.0");
  EXPECT_EQ(strip_leading_v("vv1"), "1");
  // An upper-case V is kept, and so is a "v" that comes after another character, as in the next
  // line.
  EXPECT_EQ(strip_leading_v("V1"), "V1");
  EXPECT_EQ(strip_leading_v("1.v2"), "1.v2");
  // A text of nothing but "v" ends as an empty view, which the loop must check for before it looks
  // at the first character.
  EXPECT_EQ(strip_leading_v("vvv"), "");
}

}  // namespace
}  // namespace vt
