#include "platform/hosts_file/hosts_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

namespace vt::hosts_file {
namespace {

class HostsFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(HostsFileTest, MissingFileIsEmptyAndReplaceKeepsTheMode) {
  const std::string path = dir_ + "/hosts";
  auto missing = read(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->text, "");

  Contents like;
  like.mode = 0640;
  ASSERT_TRUE(replace(path, "127.0.0.1 localhost\n", like).ok());
  auto back = read(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->exists);
  EXPECT_EQ(back->text, "127.0.0.1 localhost\n");
  EXPECT_EQ(back->mode, 0640u);
}

TEST_F(HostsFileTest, SymbolicLinksAreNeverFollowed) {
  const std::string secret = dir_ + "/secret";
  std::ofstream(secret) << "private";
  const std::string link = dir_ + "/hosts";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  auto r = read(link);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), link + " is a symbolic link; refusing to use it");

  // Replacing puts a regular file where the link was; the target is untouched.
  ASSERT_TRUE(replace(link, "new\n", Contents{}).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  std::ifstream in(secret);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s, "private");
}

// The agent only looks at the file: its read goes through a link to what
// the link names, and holds to the same rules there.
TEST_F(HostsFileTest, TheLookingReadFollowsALink) {
  const std::string real = dir_ + "/hosts.real";
  std::ofstream(real) << "# BEGIN vellumtide\n0.0.0.0 a.com\n# END vellumtide\n";
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big";
  std::ofstream(big).close();
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxFollowedBytes) + 1), 0);

  struct Case {
    const char* name;
    std::string target;                // what the link names
    std::optional<std::string> error;  // none: read
    bool exists;
    size_t size;
  };
  const std::string link = dir_ + "/hosts";
  const std::vector<Case> cases = {
      {"a regular file", real, std::nullopt, true, 50},
      {"nothing", dir_ + "/gone", std::nullopt, false, 0},
      {"a directory", dir_, link + " is not a regular file", false, 0},
      {"a fifo (no wait for a writer)", fifo, link + " is not a regular file", false, 0},
      {"a file over the bound", big, link + " is larger than 64 MiB", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(link);
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    Result<Contents> r = read_following_links(link);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exists, c.exists);
    EXPECT_EQ(r->text.size(), c.size);
    // The helper's read, which is followed by a write, still refuses it.
    Result<Contents> refused = read(link);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), link + " is a symbolic link; refusing to use it");
  }
}

TEST_F(HostsFileTest, ADirectoryOrFifoIsNotAHostsFile) {
  auto dir = read(dir_);
  ASSERT_FALSE(dir.ok());
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = read(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), fifo + " is not a regular file");
}

TEST_F(HostsFileTest, ReplaceKeepsOwnerGroupAndModeAndRemoveIsQuiet) {
  const std::string path = dir_ + "/hosts";
  std::ofstream(path) << "old\n";
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // Root can hand the file to another user, as a real hosts file may be.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  auto before = read(path);
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(replace(path, "new\n", *before).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, root ? 65534u : ::geteuid());
  EXPECT_EQ(st.st_gid, root ? 65534u : before->gid);
  EXPECT_EQ(read(path)->text, "new\n");

  ASSERT_TRUE(remove(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(remove(path).ok());  // already gone
  // Nothing of the writes is left beside it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(HostsFileTest, LeftoversOfOwnNamingAreRemovedAndNothingElse) {
  const std::string path = dir_ + "/hosts";
  std::ofstream(path) << "keep\n";
  const char* leftovers[] = {".hosts.vellumtide-tmp-Ab3xYz", ".hosts.tmp-0123456789ab"};
  const char* others[] = {".hosts.vellumtide-tmp-Ab3xY",   // too short
                          ".hosts.tmp-0123456789AB",       // not the hex we wrote
                          ".other.vellumtide-tmp-Ab3xYz",  // another file's
                          "hosts.vellumtide-tmp-Ab3xYz",  ".hosts.swp", "hosts.bak"};
  for (const char* n : leftovers) std::ofstream(dir_ + "/" + n) << "partial";
  for (const char* n : others) std::ofstream(dir_ + "/" + n) << "theirs";
  // A link or a directory of that naming is not a file we wrote.
  ASSERT_EQ(::symlink((dir_ + "/hosts").c_str(), (dir_ + "/.hosts.vellumtide-tmp-Link00").c_str()),
            0);
  ASSERT_EQ(::mkdir((dir_ + "/.hosts.vellumtide-tmp-Dir000").c_str(), 0700), 0);

  auto removed = remove_leftovers(path);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  for (const char* n : leftovers) EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + n)) << n;
  for (const char* n : others) EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + n)) << n;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/.hosts.vellumtide-tmp-Link00"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/.hosts.vellumtide-tmp-Dir000"));
  EXPECT_EQ(read(path)->text, "keep\n");
  EXPECT_EQ(*remove_leftovers(path), 0);
}

}  // namespace
}  // namespace vt::hosts_file
