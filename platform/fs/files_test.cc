/*
 * Runs the file helpers against a real temporary directory and checks the results both through the
 * helpers and with direct system calls such as stat and lseek. Besides plain success, the cases
 * cover what already stands at a path: an older file, a link, a dangling link, a directory. The
 * read tests work on an open descriptor and rewind it between limits. The path functions are
 * tested without touching the disk.
 */
#include "platform/fs/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/testing/temp_dir.h"

namespace vt::fs {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Declared after tmp_, because members are initialized in order and this one reads it.
  const std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, AtomicWriteReplacesContentAndSetsMode) {
  const std::string path = join(dir_, "f.json");
  ASSERT_TRUE(write_file_atomic(path, "one", 0644).ok());
  // The second mode differs from the first, so the check below fails if the replacement kept the
  // old file's mode.
  ASSERT_TRUE(write_file_atomic(path, "two", 0600).ok());
  EXPECT_EQ(read_file(path).value(), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, AtomicWriteReplacesALinkItselfNotItsTarget) {
  const std::string target = join(dir_, "target");
  const std::string link = join(dir_, "link");
  ASSERT_TRUE(write_file_atomic(target, "keep", 0644).ok());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(write_file_atomic(link, "new", 0644).ok());
  // rename acted on the name "link", so the target still has its old content.
  EXPECT_EQ(read_file(target).value(), "keep");
  EXPECT_EQ(read_file(link).value(), "new");
}

TEST_F(FilesTest, NewFileIsWrittenOnlyWhereNothingIs) {
  const std::string path = join(dir_, "backup");
  auto first = write_file_new(path, "first", 0640);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_TRUE(*first);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone

  auto second = write_file_new(path, "second", 0600);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(path).value(), "first");

  // A dangling link is something too: never written through.
  const std::string link = join(dir_, "dangling");
  ASSERT_EQ(::symlink(join(dir_, "nowhere").c_str(), link.c_str()), 0);
  auto linked = write_file_new(link, "x", 0600);
  ASSERT_TRUE(linked.ok());
  EXPECT_FALSE(*linked);
  EXPECT_FALSE(exists(join(dir_, "nowhere")));
  // The two names are "backup" and "dangling"; a leftover temporary file from any of the three
  // calls would be a third.
  EXPECT_EQ(list_names(dir_).value().size(), 2u);  // no temporary left behind
}

TEST_F(FilesTest, PrivateDirGetsExactModeAndParentsAreCreated) {
  const std::string nested = join(dir_, "a/b/c");
  ASSERT_TRUE(create_private_dir(nested).ok());
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(write_file_atomic(join(dir_, "plain"), "x", 0644).ok());
  // mkdir on "plain" says EEXIST and is passed over; "plain/sub" then fails because its parent is
  // a file.
  EXPECT_FALSE(create_dirs(join(dir_, "plain/sub"), 0755).ok());
}

TEST_F(FilesTest, RemoveFileDeletesFilesAndLinksButNeverADirectory) {
  const std::string file = join(dir_, "f");
  const std::string link = join(dir_, "l");
  const std::string empty_dir = join(dir_, "d");
  ASSERT_TRUE(write_file_atomic(file, "x", 0644).ok());
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(empty_dir.c_str(), 0755), 0);

  // The link goes first, while its target still exists, so a removal that followed it would show
  // in the next check.
  EXPECT_EQ(remove_file(link).value(), true);
  EXPECT_TRUE(exists(file));  // the link went, not its target
  EXPECT_EQ(remove_file(file).value(), true);
  EXPECT_EQ(remove_file(file).value(), false);  // already gone
  auto dir = remove_file(empty_dir);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(is_directory(empty_dir));
}

TEST_F(FilesTest, ListNamesGivesEveryEntryButDots) {
  // The name "\xff" is not valid UTF-8; names have to come back byte for byte.
  for (const char* name : {"a", "b.backup.1", "\xff"}) {
    ASSERT_TRUE(write_file_atomic(join(dir_, name), "", 0644).ok());
  }
  ASSERT_EQ(::mkdir(join(dir_, "sub").c_str(), 0755), 0);
  auto names = list_names(dir_);
  ASSERT_TRUE(names.ok());
  // The listing has no set order, so it is sorted before comparing. Strings compare bytes as
  // unsigned, which puts "\xff" last.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b.backup.1", "sub", "\xff"}));
  EXPECT_FALSE(list_names(join(dir_, "missing")).ok());
}

TEST_F(FilesTest, ReadMissingFileNamesPath) {
  auto r = read_file(join(dir_, "missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("missing"), std::string::npos);
}

TEST_F(FilesTest, ReadFdAppendsEverythingAndReportsTheReadError) {
  // Larger than one read chunk, so the loop has to go round.
  std::string data(150000, 'x');
  // Marks every 977th byte, so that lost, repeated or swapped chunks would change the text.
  for (size_t i = 0; i < data.size(); i += 977) data[i] = static_cast<char>('a' + i % 26);
  const std::string path = join(dir_, "big");
  ASSERT_TRUE(write_file_atomic(path, data, 0644).ok());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Text already in `out` shows that read_fd appends and does not clear.
  std::string out = "kept:";
  EXPECT_EQ(read_fd(fd, out), 0);
  EXPECT_EQ(out, "kept:" + data);
  // A limit counts what is read, not what `out` held already.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  std::string exact = "kept:";
  // A limit equal to the size succeeds: the allowance reaches 0 exactly, and the next read reports
  // the end of the file.
  EXPECT_EQ(read_fd(fd, exact, data.size()), 0);
  EXPECT_EQ(exact, "kept:" + data);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  std::string short_of_it;
  // One byte less fails at the last chunk. After two full chunks of 65536 bytes, 18927 bytes are
  // still allowed, but 18928 remain.
  EXPECT_EQ(read_fd(fd, short_of_it, data.size() - 1), EFBIG);
  EXPECT_EQ(::close(fd), 0);

  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::string none;
  // A directory can be opened for reading, but read() on it fails, which gives a read error
  // without a special file.
  EXPECT_EQ(read_fd(dir_fd, none), EISDIR);
  EXPECT_EQ(::close(dir_fd), 0);  // still open: the caller closes it
}

// Covers the edges: a parent that is the root, a path without a directory, and a first part that
// is empty or already ends in a slash.
TEST(PathTest, ParentAndJoin) {
  EXPECT_EQ(parent_dir("/a/b"), "/a");
  EXPECT_EQ(parent_dir("/a"), "/");
  EXPECT_EQ(parent_dir("a"), "");
  EXPECT_EQ(join("", "x"), "x");
  EXPECT_EQ(join("/a/", "x"), "/a/x");
  EXPECT_EQ(join("/a", "x"), "/a/x");
}

}  // namespace
}  // namespace vt::fs
