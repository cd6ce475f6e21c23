// Start-up repair: which open sessions still hold a Mac block.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/db/db.h"
#include "common/testing/fake_clock.h"

namespace vt {
namespace {

TEST(OpenMacBlockedSessions, ListsOnlyOpenSessionsWithTheMacBlockSet) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("vt_db_orphans_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  auto clock = std::make_shared<testing::FakeClock>();
  auto opened = Db::open((dir / "state.sqlite").string(), clock);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Db db = std::move(opened).value();
  const int64_t t = clock->now_unix_ms();

  auto none = db.open_mac_blocked_sessions();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(db.insert_session("open-blocked-1", t, "manual", 60'000, true, false).ok());
  ASSERT_TRUE(db.insert_session("open-unblocked", t, "manual", 60'000, false, true).ok());
  ASSERT_TRUE(db.insert_session("closed-blocked", t, "manual", 60'000, true, false).ok());
  ASSERT_TRUE(db.end_session("closed-blocked", true).ok());
  ASSERT_TRUE(db.insert_session("open-blocked-2", t, "claude", 60'000, false, false).ok());
  ASSERT_TRUE(db.set_mac_blocked("open-blocked-2", true).ok());
  ASSERT_TRUE(db.insert_session("paused", t, "claude", 60'000, true, false).ok());
  ASSERT_TRUE(db.set_mac_blocked("paused", false).ok());

  auto ids = db.open_mac_blocked_sessions();
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"open-blocked-1", "open-blocked-2"}));

  // Once the orphan repair closed them, none is left.
  ASSERT_TRUE(db.close_orphan_sessions().ok());
  auto after = db.open_mac_blocked_sessions();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt
