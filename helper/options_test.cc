/*
 * Checks parse_options as a whole: one argument list that mixes both value spellings, the defaults
 * of an empty list, and a table of rejected lists with the exact message for each.
 */
#include "helper/options.h"

#include <gtest/gtest.h>

namespace vt::helper {
namespace {

TEST(ParseOptions, Table) {
  auto ok = parse_options(
      {"--hosts-file", "/tmp/h", "--socket=/tmp/s.sock", "--allow-uid", "501", "--allow-uid=0"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->hosts_file, "/tmp/h");
  EXPECT_EQ(ok->socket_path, "/tmp/s.sock");
  // Both spellings of --allow-uid add to the same set.
  EXPECT_EQ(ok->allowed_uids, (std::set<uint32_t>{0, 501}));

  auto defaults = parse_options({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->hosts_file, "/etc/hosts");
  EXPECT_EQ(defaults->socket_path, "");
  EXPECT_TRUE(defaults->allowed_uids.empty());
  EXPECT_TRUE(parse_options({"--help"})->help);

  // The two large ids fail at different checks: 4294967295 has ten digits and is refused by the
  // range check, while 99999999999 has eleven and is refused by its length before any digit is
  // read.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"--allow-uid", "abc"}, "--allow-uid: not a user id: \"abc\""},
      {{"--allow-uid", "-1"}, "--allow-uid: not a user id: \"-1\""},
      {{"--allow-uid", "4294967295"}, "--allow-uid: not a user id: \"4294967295\""},
      {{"--allow-uid", "99999999999"}, "--allow-uid: not a user id: \"99999999999\""},
      {{"--allow-uid"}, "--allow-uid needs a value"},
      {{"--hosts-file="}, "--hosts-file needs a non-empty path"},
      {{"--verbose"}, "unknown argument \"--verbose\""},
      {{"hosts"}, "unknown argument \"hosts\""},
  };
  for (const auto& [args, want] : bad) {
    auto r = parse_options(args);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace vt::helper
