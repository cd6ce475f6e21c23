#include "platform/hosts_file/hosts_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vt::hosts_file {
namespace {

class HostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-hostsfile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(HostsFileTest, MissingFileIsEmptyAndReplaceKeepsTheMode) {
  const std::string path = dir_ + "/hosts";
  auto missing = read(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->text, "");

  ASSERT_TRUE(replace(path, "127.0.0.1 localhost\n", 0640).ok());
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
  ASSERT_TRUE(replace(link, "new\n", 0644).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  std::ifstream in(secret);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s, "private");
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

}  // namespace
}  // namespace vt::hosts_file
