/*
 * Runs the file-backed store against a real temporary directory and checks both the status each
 * call returns and what ends up on disk. The fixture gives each test its own root and names a
 * store directory below it without making it, so the first add in a test also has to create that
 * directory. The tests then go through item life cycle, file modes, name encoding and directory
 * lookup. The later ones place directories, links and FIFOs beside or instead of items, to pin
 * down which status each one gives.
 */
#include "platform/keychain/keychain_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vt::keychain {
namespace {

namespace stdfs = std::filesystem;

class KeychainStoreTest : public ::testing::Test {
 protected:
  // The process id and test name keep runs in parallel processes apart, and the first remove_all
  // clears what an earlier run with the same id may have left. dir_ is only named here; creating
  // it would hide whether the store can.
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            ("vt_keychain_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    dir_ = root_ / "kc";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  ItemQuery q(std::string account) { return {"com.vellumtide.agent", std::move(account), true}; }

  stdfs::path root_, dir_;
};

TEST_F(KeychainStoreTest, StatusMeaningsFollowTheItemsLife) {
  FileKeychainStore store(dir_.string());
  Bytes out;
  EXPECT_EQ(store.copy_matching(q("a"), &out), kErrItemNotFound);
  // Update must not create the item: if it did, the remove that follows would find one and return
  // kSuccess.
  EXPECT_EQ(store.update(q("a"), {1}), kErrItemNotFound);
  EXPECT_EQ(store.remove(q("a")), kErrItemNotFound);

  EXPECT_EQ(store.add(q("a"), {1, 2}), kSuccess);
  EXPECT_EQ(store.add(q("a"), {3}), kErrDuplicateItem);
  // The refused add must leave the first value in place, so {1, 2} is expected and not {3}.
  EXPECT_EQ(store.copy_matching(q("a"), &out), kSuccess);
  EXPECT_EQ(out, (Bytes{1, 2}));

  // Empty data is a valid value. The item still exists with zero bytes, which is different from
  // kErrItemNotFound.
  EXPECT_EQ(store.update(q("a"), {}), kSuccess);
  EXPECT_EQ(store.copy_matching(q("a"), &out), kSuccess);
  EXPECT_TRUE(out.empty());

  // The data-protection flag selects the same single keychain here.
  ItemQuery legacy = q("a");
  legacy.use_data_protection = false;
  EXPECT_EQ(store.copy_matching(legacy, &out), kSuccess);

  EXPECT_EQ(store.remove(q("a")), kSuccess);
  EXPECT_EQ(store.copy_matching(q("a"), &out), kErrItemNotFound);
}

TEST_F(KeychainStoreTest, PrivateModesAndNoLeftovers) {
  FileKeychainStore store(dir_.string());
  ASSERT_EQ(store.add(q("device_uuid"), {'x'}), kSuccess);
  ASSERT_EQ(store.update(q("device_uuid"), {'y'}), kSuccess);
  using P = stdfs::perms;
  EXPECT_EQ(stdfs::status(dir_).permissions() & P::all, P::owner_all);
  const stdfs::path item = store.item_path(q("device_uuid"));
  // The dots inside the service become %2E, so the one plain dot left is the separator between
  // service and account.
  EXPECT_EQ(item, dir_ / "com%2Evellumtide%2Eagent.device_uuid");
  EXPECT_EQ(stdfs::status(item).permissions() & P::all, P::owner_read | P::owner_write);
  // Both an add and an update have written by now, so a count of one also shows that the update
  // replaced the file.
  int files = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);  // no temporary files left behind
}

TEST_F(KeychainStoreTest, AccountNamesStayInsideTheDirectory) {
  // The NUL case passes its length, 5, because a string built from the bare literal would stop
  // after "nul". The two bytes of the accented letter are encoded one by one, and "%" itself
  // becomes %25, so an account literally named "a%2Fb" cannot share a file with "a/b".
  const struct {
    std::string account;
    std::string encoded;
  } cases[] = {
      {"apns_key_abc-DEF_09", "apns_key_abc-DEF_09"},
      {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"caf\xc3\xa9 %", "caf%C3%A9%20%25"},
  };
  FileKeychainStore store(dir_.string());
  for (const auto& c : cases) {
    EXPECT_EQ(encode_item_name(c.account), c.encoded);
    // Items are not removed between cases, so two accounts that mapped to one file would show up
    // here as kErrDuplicateItem.
    ASSERT_EQ(store.add(q(c.account), {7}), kSuccess) << c.encoded;
    const stdfs::path p = store.item_path(q(c.account));
    EXPECT_EQ(p.parent_path(), dir_) << c.encoded;
    EXPECT_TRUE(stdfs::is_regular_file(p)) << c.encoded;
    Bytes out;
    EXPECT_EQ(store.copy_matching(q(c.account), &out), kSuccess);
    EXPECT_EQ(out, Bytes{7});
  }
  // Counting from root_ and not dir_ also catches a file written one level above the store.
  int files = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(root_)) files += e.is_regular_file();
  EXPECT_EQ(files, static_cast<int>(std::size(cases)));

  // A name too long for one file is refused, not truncated.
  EXPECT_EQ(store.add(q(std::string(300, 'a')), {1}), kErrParam);
}

TEST_F(KeychainStoreTest, DirectoryFromEnvironment) {
  const char* old_home = std::getenv("HOME");
  // Copied to a string because the setenv below may invalidate the pointer getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", root_.c_str(), 1);
  ::unsetenv("VELLUMTIDE_KEYCHAIN_DIR");
  EXPECT_EQ(default_keychain_dir(), (root_ / ".local/share/vellumtide/keychain").string());
  ::setenv("VELLUMTIDE_KEYCHAIN_DIR", dir_.c_str(), 1);
  EXPECT_EQ(default_keychain_dir(), dir_.string());

  FileKeychainStore store;  // resolves the directory at every call
  ASSERT_EQ(store.add(q("k"), {1}), kSuccess);
  EXPECT_TRUE(stdfs::exists(dir_ / "com%2Evellumtide%2Eagent.k"));
  ::unsetenv("VELLUMTIDE_KEYCHAIN_DIR");
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(KeychainStoreTest, UnreadableItemIsAnErrorNotMissing) {
  FileKeychainStore store(dir_.string());
  ASSERT_EQ(store.add(q("x"), {1}), kSuccess);
  // A directory where the item file belongs cannot be read as an item.
  const stdfs::path p = store.item_path(q("y"));
  stdfs::create_directories(p);
  Bytes out;
  EXPECT_EQ(store.copy_matching(q("y"), &out), kErrIO);
  // Add treats the name as taken whatever kind of entry holds it, so it neither replaces the
  // directory nor reports success.
  EXPECT_EQ(store.add(q("y"), {1}), kErrDuplicateItem);
}

TEST_F(KeychainStoreTest, StartUpMakesLooseModesPrivate) {
  FileKeychainStore store(dir_.string());
  ASSERT_EQ(store.add(q("device_private_key_p256"), {1, 2, 3}), kSuccess);
  ASSERT_EQ(store.add(q("peer_certs"), {'['}), kSuccess);
  using P = stdfs::perms;
  // Loosened by hand, or copied in with a wide umask.
  stdfs::permissions(
      dir_, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  stdfs::permissions(store.item_path(q("device_private_key_p256")),
                     P::owner_read | P::owner_write | P::group_read | P::others_read);
  // Mode 0702 has an owner execute bit as well as access for others, so securing must set exactly
  // 0600 and not just clear the group and other bits.
  stdfs::permissions(store.item_path(q("peer_certs")), P::owner_all | P::others_write);
  // A link in there is not an item: what it points at keeps its mode.
  const stdfs::path outside = root_ / "outside";
  { std::ofstream(outside) << "x"; }
  stdfs::permissions(outside, P::owner_read | P::owner_write | P::others_read);
  stdfs::create_symlink(outside, dir_ / "link");

  ASSERT_TRUE(store.secure().ok());
  EXPECT_EQ(stdfs::status(dir_).permissions() & P::all, P::owner_all);
  for (const char* account : {"device_private_key_p256", "peer_certs"}) {
    EXPECT_EQ(stdfs::status(store.item_path(q(account))).permissions() & P::all,
              P::owner_read | P::owner_write)
        << account;
  }
  // A chmod that followed the link would have turned this 0604 into 0600.
  EXPECT_EQ(stdfs::status(outside).permissions() & P::all,
            P::owner_read | P::owner_write | P::others_read);
  Bytes out;
  EXPECT_EQ(store.copy_matching(q("device_private_key_p256"), &out), kSuccess);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));

  // A missing directory is made, private.
  const stdfs::path fresh = root_ / "fresh" / "kc";
  // The parent "fresh" is missing too, so two levels have to be created.
  ASSERT_TRUE(secure_keychain_dir(fresh.string()).ok());
  EXPECT_EQ(stdfs::status(fresh).permissions() & P::all, P::owner_all);
}

TEST_F(KeychainStoreTest, AFifoOrLinkAtAnItemsPathIsRefusedWithoutBlocking) {
  FileKeychainStore store(dir_.string());
  ASSERT_EQ(store.add(q("real"), {9}), kSuccess);
  const std::string fifo = store.item_path(q("device_uuid"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = store.item_path(q("device_cert_p256"));
  // The link leads to a valid item in the same directory, so the refusal below comes from its
  // being a link and not from a bad target.
  stdfs::create_symlink(store.item_path(q("real")), link);
  Bytes out;
  // Opening a FIFO for reading would wait for a writer for ever.
  EXPECT_EQ(store.copy_matching(q("device_uuid"), &out), kErrIO);
  EXPECT_EQ(store.copy_matching(q("device_cert_p256"), &out), kErrIO);
  // Entries that are not regular files are passed over, not reported as errors, and the FIFO is
  // still there afterwards.
  EXPECT_TRUE(store.secure().ok());
  EXPECT_TRUE(stdfs::is_fifo(fifo));
}

}  // namespace
}  // namespace vt::keychain
