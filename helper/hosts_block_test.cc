/*
 * Checks the text functions that put in, replace and take out the marked block, and then the
 * parsing of the helper's command line. Block cases compare whole file texts, so a single changed
 * byte outside the block fails them. Both with_block and without_block split the text first, which
 * is why misplaced markers must give the same error from each.
 */
#include "helper/hosts_block.h"

#include <gtest/gtest.h>

#include "helper/options.h"

namespace vt::helper {
namespace {

// Two lines for each domain, IPv4 and then IPv6, in the order the domains were given.
const char* kBlockAB =
    "# BEGIN vellumtide\n"
    "0.0.0.0 a.com\n"
    ":: a.com\n"
    "0.0.0.0 b.com\n"
    ":: b.com\n"
    "# END vellumtide\n";

TEST(WithBlock, Table) {
  struct Case {
    std::string hosts;
    std::vector<std::string> domains;
    std::string want;
  };
  const std::string base = "127.0.0.1 localhost\n::1 localhost\n";
  // Without a final line end the block would start at offset 19, right after localhost; with_block
  // adds a line feed there and moves the start to 20. When an earlier block is replaced, the place
  // is the length of the text before it, 34 for base.
  const Case cases[] = {
      {base, {"a.com", "b.com"}, base + kBlockAB},
      {"", {"a.com", "b.com"}, kBlockAB},
      // repeats once
      {base, {"a.com", "b.com", "a.com"}, base + kBlockAB},
      // no line end on the last line
      {"127.0.0.1 localhost", {"a.com", "b.com"}, "127.0.0.1 localhost\n" + std::string(kBlockAB)},
      // an earlier block is replaced in place, lines after it stay after it
      {base + kBlockAB + "10.0.0.1 nas\n",
       {"c.com"},
       base + "# BEGIN vellumtide\n0.0.0.0 c.com\n:: c.com\n# END vellumtide\n10.0.0.1 nas\n"},
      // an empty list leaves no block
      {base + kBlockAB + "10.0.0.1 nas\n", {}, base + "10.0.0.1 nas\n"},
      {base, {}, base},
      // other lines are kept byte for byte, CRLF and comments included
      {"# my hosts\r\n127.0.0.1\tlocalhost\r\n\r\n",
       {"a.com"},
       "# my hosts\r\n127.0.0.1\tlocalhost\r\n\r\n"
       "# BEGIN vellumtide\n0.0.0.0 a.com\n:: a.com\n# END vellumtide\n"},
      // a marker written with CRLF is still the marker
      {"# BEGIN vellumtide\r\n0.0.0.0 x.com\r\n# END vellumtide\r\nz\n", {}, "z\n"},
      // a look-alike line is not a marker
      {"#BEGIN vellumtide\n", {}, "#BEGIN vellumtide\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = with_block(c.hosts, c.domains);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << "hosts:\n" << c.hosts;
  }
}

TEST(WithoutBlock, RemovesOnlyTheBlock) {
  const std::string base = "127.0.0.1 localhost\n";
  EXPECT_EQ(without_block(base + kBlockAB).value(), base);
  // The block stands first here, so the lines after it must move up with no empty line left
  // behind.
  EXPECT_EQ(without_block(std::string(kBlockAB) + base).value(), base);
  EXPECT_EQ(without_block(base).value(), base);
  EXPECT_EQ(without_block("").value(), "");
}

TEST(Block, MisplacedMarkersAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"x\n# BEGIN vellumtide\n0.0.0.0 a.com\n",
       "the hosts file has a vellumtide block without its end line"},
      {"x\n# END vellumtide\n", "the hosts file has \"# END vellumtide\" without its begin line"},
      {"# BEGIN vellumtide\n# BEGIN vellumtide\n# END vellumtide\n",
       "the hosts file has a vellumtide block inside another one"},
      {std::string(kBlockAB) + kBlockAB, "the hosts file has more than one vellumtide block"},
  };
  // Each text fails while it is being split, before the domains are looked at.
  for (const auto& [hosts, want] : cases) {
    Result<std::string> a = with_block(hosts, {"a.com"});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), want);
    Result<std::string> r = without_block(hosts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(ParseOptions, Table) {
  auto ok = parse_options(
      {"--hosts-file", "/tmp/h", "--socket=/tmp/s.sock", "--allow-uid", "501", "--allow-uid=0"});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->hosts_file, "/tmp/h");
  EXPECT_EQ(ok->socket_path, "/tmp/s.sock");
  // Both spellings of the flag add to one set, so 501 and 0 are kept together and come out sorted.
  EXPECT_EQ(ok->allowed_uids, (std::set<uint32_t>{0, 501}));

  auto defaults = parse_options({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->hosts_file, "/etc/hosts");
  // An empty path makes main fall back on helper_socket_path().
  EXPECT_EQ(defaults->socket_path, "");
  EXPECT_TRUE(defaults->allowed_uids.empty());
  EXPECT_TRUE(parse_options({"--help"})->help);

  // 4294967295 fits in 32 bits but equals (uid_t)-1, which is no real user; 99999999999 does not
  // fit at all. "--hosts-file=" has a value, though an empty one, and so gets a different message
  // from a flag with none.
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
