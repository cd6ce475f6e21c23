#include "common/hosts_block/hosts_block.h"

#include <gtest/gtest.h>

namespace vt::hosts_block {
namespace {

const char* kBlockAB =
    "# BEGIN vellumtide\n"
    "0.0.0.0 a.com\n"
    ":: a.com\n"
    "0.0.0.0 b.com\n"
    ":: b.com\n"
    "# END vellumtide\n";

HostsText file(std::string text) {
  return {true, std::move(text)};
}

TEST(WithBlock, Table) {
  struct Case {
    HostsText hosts;
    std::vector<std::string> domains;
    HostsText want;
  };
  const std::string base = "127.0.0.1 localhost\n::1 localhost\n";
  const Case cases[] = {
      {file(base), {"a.com", "b.com"}, file(base + kBlockAB)},
      {file(""), {"a.com", "b.com"}, file(kBlockAB)},
      // repeats once
      {file(base), {"a.com", "b.com", "a.com"}, file(base + kBlockAB)},
      // no line end on the last line: one is added, and noted
      {file("127.0.0.1 localhost"),
       {"a.com"},
       file("127.0.0.1 localhost\n# BEGIN vellumtide (added the line end above)\n"
            "0.0.0.0 a.com\n:: a.com\n# END vellumtide\n")},
      // no file at all: made, and noted
      {{},
       {"a.com"},
       file("# BEGIN vellumtide (created the file)\n0.0.0.0 a.com\n:: a.com\n# END vellumtide\n")},
      // an earlier block is replaced in place, its note kept, lines after it stay after it
      {file(base + kBlockAB + "10.0.0.1 nas\n"),
       {"c.com"},
       file(base +
            "# BEGIN vellumtide\n0.0.0.0 c.com\n:: c.com\n# END vellumtide\n10.0.0.1 nas\n")},
      {file("x\n# BEGIN vellumtide (added the line end above)\n0.0.0.0 a.com\n# END vellumtide\n"),
       {"c.com"},
       file("x\n# BEGIN vellumtide (added the line end above)\n0.0.0.0 c.com\n:: c.com\n"
            "# END vellumtide\n")},
      // an empty list leaves no block
      {file(base + kBlockAB + "10.0.0.1 nas\n"), {}, file(base + "10.0.0.1 nas\n")},
      {file(base), {}, file(base)},
      {{}, {}, {}},
      // other lines are kept byte for byte, CRLF and comments included
      {file("# my hosts\r\n127.0.0.1\tlocalhost\r\n\r\n"),
       {"a.com"},
       file("# my hosts\r\n127.0.0.1\tlocalhost\r\n\r\n"
            "# BEGIN vellumtide\n0.0.0.0 a.com\n:: a.com\n# END vellumtide\n")},
      // a marker written with CRLF is still the marker
      {file("# BEGIN vellumtide\r\n0.0.0.0 x.com\r\n# END vellumtide\r\nz\n"), {}, file("z\n")},
      // a look-alike line is not a marker
      {file("#BEGIN vellumtide\n"), {}, file("#BEGIN vellumtide\n")},
      {file("# BEGIN vellumtide (mine)\n"), {}, file("# BEGIN vellumtide (mine)\n")},
  };
  for (const Case& c : cases) {
    Result<HostsText> r = with_block(c.hosts, c.domains);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << "hosts:\n" << c.hosts.text;
  }
}

// Apply, apply again with another list, then remove: the user's bytes come
// back exactly, whatever their line ends, and no file when there was none.
TEST(WithoutBlock, GivesBackTheBytesBeforeTheFirstApply) {
  const HostsText originals[] = {
      file("127.0.0.1 localhost\n::1 localhost\n"),
      file("127.0.0.1 localhost\r\n::1 localhost\r\n"),
      file("127.0.0.1 localhost\r::1 localhost\r"),
      file("127.0.0.1 localhost\n::1 localhost"),
      file("127.0.0.1 localhost\r\n::1 localhost"),
      file("127.0.0.1 localhost\r::1 localhost"),
      file("\n"),
      file(""),
      {},
  };
  for (const HostsText& original : originals) {
    Result<HostsText> first = with_block(original, {"a.com", "b.com"});
    ASSERT_TRUE(first.ok());
    EXPECT_NE(first->text.find("0.0.0.0 a.com\n"), std::string::npos);
    Result<HostsText> second = with_block(*first, {"c.com"});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->text.find("a.com"), std::string::npos);
    EXPECT_EQ(without_block(*second).value(), original) << original.text;
    EXPECT_EQ(with_block(*second, {}).value(), original) << original.text;
  }
}

TEST(WithoutBlock, KeepsWhatTheUserWroteMeanwhile) {
  // A line added after the block keeps the line end that was added before
  // it; a file the block created stays when the user wrote into it.
  HostsText applied = with_block(file("127.0.0.1 localhost"), {"a.com"}).value();
  applied.text += "10.0.0.1 nas";
  EXPECT_EQ(without_block(applied).value(), file("127.0.0.1 localhost\n10.0.0.1 nas"));

  HostsText created = with_block({}, {"a.com"}).value();
  created.text = "# mine\n" + created.text;
  EXPECT_EQ(without_block(created).value(), file("# mine\n"));
}

TEST(WithoutBlock, RemovesOnlyTheBlock) {
  const std::string base = "127.0.0.1 localhost\n";
  EXPECT_EQ(without_block(file(base + kBlockAB)).value(), file(base));
  EXPECT_EQ(without_block(file(std::string(kBlockAB) + base)).value(), file(base));
  EXPECT_EQ(without_block(file(base)).value(), file(base));
  EXPECT_EQ(without_block(file("")).value(), file(""));
  EXPECT_EQ(without_block({}).value(), HostsText{});
}

TEST(Block, MisplacedMarkersAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"x\n# BEGIN vellumtide\n0.0.0.0 a.com\n",
       "the hosts file has a vellumtide block without its end line"},
      {"x\n# END vellumtide\n", "the hosts file has \"# END vellumtide\" without its begin line"},
      {"# BEGIN vellumtide\n# BEGIN vellumtide (created the file)\n# END vellumtide\n",
       "the hosts file has a vellumtide block inside another one"},
      {std::string(kBlockAB) + kBlockAB, "the hosts file has more than one vellumtide block"},
  };
  for (const auto& [hosts, want] : cases) {
    Result<HostsText> a = with_block(file(hosts), {"a.com"});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), want);
    Result<HostsText> r = without_block(file(hosts));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
    // A reader of the file sees the same refusal, and no names.
    EXPECT_EQ(find_block(hosts), (FoundBlock{{}, want})) << hosts;
  }
}

TEST(FindBlock, AWellFormedBlockHasItsNames) {
  EXPECT_EQ(find_block(""), FoundBlock{});
  EXPECT_EQ(find_block(std::string("x\n") + kBlockAB),
            (FoundBlock{{"a.com", "b.com"}, std::nullopt}));
}

// What the agent reads at start-up: the domains of a block some earlier run
// left, whatever the helper wrote around them.
TEST(BlockDomains, Table) {
  struct Case {
    std::string hosts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"127.0.0.1 localhost\n", {}},
      {kBlockAB, {"a.com", "b.com"}},
      {"x\n# BEGIN vellumtide (added the line end above)\r\n0.0.0.0 a.com\r\n:: a.com\r\n"
       "# END vellumtide\r\n",
       {"a.com"}},
      {"# BEGIN vellumtide\n# END vellumtide\n", {}},
      {"0.0.0.0 outside.com\n# BEGIN vellumtide (created the file)\n0.0.0.0 c.com\n"
       "# END vellumtide\n",
       {"c.com"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = block_domains(c.hosts);
    ASSERT_TRUE(got.ok()) << c.hosts;
    EXPECT_EQ(*got, c.want) << c.hosts;
  }
  // What the helper writes reads back as what it was given.
  Result<HostsText> written =
      with_block(file("127.0.0.1 localhost\n"), {"b.com", "a.com", "b.com"});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*block_domains(written->text), (std::vector<std::string>{"b.com", "a.com"}));
  EXPECT_EQ(block_domains("# END vellumtide\n").error().message(),
            "the hosts file has \"# END vellumtide\" without its begin line");
}

}  // namespace
}  // namespace vt::hosts_block
