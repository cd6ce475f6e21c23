// Start-up repair: the newest session names the restore that lifts a block
// a previous run left, and orphan rows are closed.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/db/db.h"
#include "common/testing/fake_clock.h"

namespace vt {
namespace {

TEST(NewestSessionId, IsTheLatestStartedSessionOpenOrClosed) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("vt_db_orphans_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  auto clock = std::make_shared<testing::FakeClock>();
  auto opened = Db::open((dir / "state.sqlite").string(), clock);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Db db = std::move(opened).value();
  const int64_t t = clock->now_unix_ms();

  auto none = db.newest_session_id();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(db.insert_session("older-open", t, "manual", 60'000, true, false).ok());
  ASSERT_TRUE(db.insert_session("newest-closed", t + 5'000, "claude", 60'000, false, false).ok());
  ASSERT_TRUE(db.end_session("newest-closed", true).ok());
  ASSERT_TRUE(db.insert_session("middle", t + 1'000, "manual", 60'000, false, false).ok());

  auto newest = db.newest_session_id();
  ASSERT_TRUE(newest.ok()) << newest.error().message();
  EXPECT_EQ(newest->value_or(""), "newest-closed");

  // The orphan repair closes the open rows and leaves the newest the same.
  auto closed = db.close_orphan_sessions();
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, 2u);
  EXPECT_EQ(db.newest_session_id()->value_or(""), "newest-closed");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt
