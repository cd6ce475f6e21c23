/*
 * Drives HelperService against real files in a temporary directory. The fixture's apply and
 * restore fill in the command and session and go through handle, so admission, request checks and
 * file changes are exercised together. The tests cover exact restoration, an apply whose caller
 * has left, admission by uid and the clearing of leftovers. Results are read back from disk and
 * not from the service, so one instance can finish what another began.
 */
#include "helper/helper_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/testing/temp_dir.h"
#include "platform/fs/files.h"

namespace vt::helper {
namespace {

class HelperServiceTest : public ::testing::Test {
 protected:
  helper_link::Dictionary apply(HelperService& s, std::vector<std::string> domains,
                                std::function<bool()> caller_gone = {}) {
    helper_link::Dictionary d;
    d.set_string("cmd", "applyBlocklist");
    d.set_string("session_id", "s-1");
    d.set_string_array("domains", std::move(domains));
    return s.handle(caller_, d, caller_gone);
  }
  helper_link::Dictionary restore(HelperService& s) {
    helper_link::Dictionary d;
    d.set_string("cmd", "restore");
    d.set_string("session_id", "s-1");
    return s.handle(caller_, d);
  }
  // A missing file and one that cannot be read both give nullopt, which is also what the missing
  // case expects at the end.
  std::optional<std::string> hosts_bytes() {
    if (!std::filesystem::exists(hosts_)) return std::nullopt;
    Result<std::string> r = fs::read_file(hosts_);
    return r.ok() ? std::optional<std::string>(*r) : std::nullopt;
  }

  // Must stay above dir_ and hosts_: members are initialised in order of declaration, and both ask
  // tmp_ for their paths.
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string hosts_ = tmp_.file("hosts");
  // Uid 0, so handle admits it even where the allowed set is empty.
  helper_link::PeerCredentials caller_{0, 0, 1};
};

bool ok(const helper_link::Dictionary& reply) {
  return reply.get_bool("ok") == true;
}

// Each hosts file goes through apply, a second apply and restore, and comes
// back byte for byte with its owner, group and mode; a missing one stays
// missing.
TEST_F(HelperServiceTest, RestoreGivesBackTheFileExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    unsigned mode;
    bool other_owner;
  };
  const Case cases[] = {
      {"LF", "127.0.0.1 localhost\n::1 localhost\n", 0644, false},
      {"CRLF", "127.0.0.1 localhost\r\n::1 localhost\r\n", 0644, false},
      {"CR", "127.0.0.1 localhost\r::1 localhost\r", 0644, false},
      {"LF without final line end", "127.0.0.1 localhost\n::1 localhost", 0644, false},
      {"CRLF without final line end", "127.0.0.1 localhost\r\n::1 localhost", 0600, false},
      {"CR without final line end", "127.0.0.1 localhost\r::1 localhost", 0640, false},
      {"empty", "", 0644, false},
      {"missing", std::nullopt, 0644, false},
      {"other owner", "10.0.0.5 nas\n", 0664, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so the owner and mode of the last one cannot carry over.
    std::filesystem::remove(hosts_);
    // Giving a file away needs root. Run by another user, the case still checks the bytes and the
    // mode 0664.
    const bool chown_it = c.other_owner && ::geteuid() == 0;
    if (c.bytes) {
      // The temporary stream closes at the end of the statement, so the bytes are written out
      // before the calls below; binary mode keeps the line ends as given.
      std::ofstream(hosts_, std::ios::binary) << *c.bytes;
      // Set explicitly because the umask can cut down the mode a file gets at creation.
      ASSERT_EQ(::chmod(hosts_.c_str(), c.mode), 0);
      if (chown_it) {
        ASSERT_EQ(::chown(hosts_.c_str(), 65534, 65534), 0);
      }
    }
    struct stat before {};
    if (c.bytes) {
      ASSERT_EQ(::stat(hosts_.c_str(), &before), 0);
    }

    HelperService service(hosts_, {});
    ASSERT_TRUE(ok(apply(service, {"a.com", "b.com"})));
    std::optional<std::string> blocked = hosts_bytes();
    ASSERT_TRUE(blocked);
    // The block's lines end in LF even in a file that uses CRLF or CR.
    EXPECT_NE(blocked->find("0.0.0.0 a.com\n"), std::string::npos);
    if (c.bytes) {
      struct stat during {};
      ASSERT_EQ(::stat(hosts_.c_str(), &during), 0);
      EXPECT_EQ(during.st_uid, before.st_uid);
      EXPECT_EQ(during.st_gid, before.st_gid);
      EXPECT_EQ(during.st_mode, before.st_mode);
    }
    // A helper that restarted in between knows the same.
    HelperService restarted(hosts_, {});
    // Other domains on a new instance: the restore must lead back to the original bytes and not to
    // the state after the first apply.
    ASSERT_TRUE(ok(apply(restarted, {"c.com"})));
    ASSERT_TRUE(ok(restore(restarted)));

    EXPECT_EQ(hosts_bytes(), c.bytes);
    if (c.bytes) {
      struct stat after {};
      ASSERT_EQ(::stat(hosts_.c_str(), &after), 0);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
  }
  // Nothing of the writes is left beside the file.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "hosts");
  }
}

TEST_F(HelperServiceTest, AnApplyWhoseCallerHasGoneIsDropped) {
  const std::string original = "127.0.0.1 localhost\n";
  std::ofstream(hosts_) << original;
  HelperService service(hosts_, {});
  helper_link::Dictionary reply = apply(service, {"a.com"}, [] { return true; });
  EXPECT_FALSE(ok(reply));
  EXPECT_EQ(reply.get_string("error"), "the caller has gone; not applied");
  EXPECT_EQ(hosts_bytes(), original);
  // A caller still there is served.
  EXPECT_TRUE(ok(apply(service, {"a.com"}, [] { return false; })));
  EXPECT_NE(hosts_bytes()->find("a.com"), std::string::npos);
}

TEST_F(HelperServiceTest, AdmitsRootAndTheAllowedUidsOnly) {
  HelperService service(hosts_, {501});
  // The first number is the uid and it alone decides; 0 passes without being listed.
  EXPECT_TRUE(service.admits({0, 0, 1}));
  EXPECT_TRUE(service.admits({501, 20, 2}));
  EXPECT_FALSE(service.admits({502, 20, 3}));
  EXPECT_FALSE(service.admits({65534, 65534, 4}));
}

TEST_F(HelperServiceTest, LeftoverTemporaryFilesGoAtStart) {
  std::ofstream(hosts_) << "127.0.0.1 localhost\n";
  const std::string leftover = dir_ + "/.hosts.vellumtide-tmp-q1W2e3";
  // Lies beside the hosts file under a similar name but is not one of the helper's temporary
  // files, so it must survive.
  const std::string theirs = dir_ + "/hosts.orig";
  std::ofstream(leftover) << "127.0.0.1 local";
  std::ofstream(theirs) << "keep";
  HelperService service(hosts_, {});
  service.remove_leftovers();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(theirs));
  EXPECT_EQ(hosts_bytes(), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace vt::helper
