// The relay secret's two copies: which one wins, the one-time migration into
// the database, and the poisoned-lock and failing-keychain paths.
#include "agent/session/relay_secret.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent/session/testing/engine_harness.h"

namespace vt {
namespace {

using testing::EngineHarness;
using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

class RelaySecretTest : public ::testing::Test {
 protected:
  // Reads the database copy directly, bypassing the loader. A read error fails the test and then
  // looks like a missing row. It takes the plain lock, so the poisoned-lock test reads through
  // lock_even_if_poisoned instead.
  std::optional<Bytes> row() {
    auto v = h.db->lock()->kv_get("relay_secret");
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
  RelaySecretKeychain keychain() { return relay_secret_keychain(h.keychain_store); }
  EngineHarness h;
  const std::string secret44 = "q7Ho1i6p1SH5a4pPq7d7We1b8sD2x0jGfX2fOh9s1uK=";
};

// The two copies differ, so the result shows which was used, and the counter shows that the
// keychain function was not even called.
TEST_F(RelaySecretTest, DatabaseCopyWinsWithoutTouchingTheKeychain) {
  ASSERT_TRUE(h.db->lock()->kv_put("relay_secret", bytes(secret44)).ok());
  int keychain_reads = 0;
  RelaySecretKeychain k{[&] {
                          ++keychain_reads;
                          return std::optional<Bytes>(bytes("keychain"));
                        },
                        [](const Bytes&) { return ok_status(); }};
  EXPECT_EQ(load_relay_secret(h.db, k), secret44);
  EXPECT_EQ(keychain_reads, 0);
}

// Blocking keychain reads after the first load leaves the migrated row as the only source for the
// second.
TEST_F(RelaySecretTest, KeychainOnlySecretMovesIntoTheDatabase) {
  h.keychain_store->put("cloudkit_token", bytes("from-keychain"));
  EXPECT_EQ(load_relay_secret(h.db, keychain()), "from-keychain");
  EXPECT_EQ(row(), bytes("from-keychain"));
  // The second load finds it in the database even with the keychain gone.
  h.keychain_store->fail_reads(true);
  EXPECT_EQ(load_relay_secret(h.db, keychain()), "from-keychain");
}

// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the first value is
// invalid; the second is merely empty. Both must lose to the keychain and be overwritten.
TEST_F(RelaySecretTest, UnusableDatabaseCopyIsReplacedByTheKeychainCopy) {
  for (const Bytes& stored : {Bytes{0xC3, 0x28}, Bytes{}}) {
    // Written anew on each pass, because the previous pass left "good" in the row.
    ASSERT_TRUE(h.db->lock()->kv_put("relay_secret", stored).ok());
    h.keychain_store->put("cloudkit_token", bytes("good"));
    EXPECT_EQ(load_relay_secret(h.db, keychain()), "good");
    EXPECT_EQ(row(), bytes("good"));
  }
}

// Goes through a missing item, an empty one and 0xFF, a byte that never occurs in UTF-8. The row
// must stay absent each time, not be created empty.
TEST_F(RelaySecretTest, NothingUsableAnywhereGivesTheEmptyTextAndWritesNothing) {
  EXPECT_EQ(load_relay_secret(h.db, keychain()), "");
  EXPECT_FALSE(row());
  h.keychain_store->put("cloudkit_token", {});
  EXPECT_EQ(load_relay_secret(h.db, keychain()), "");
  EXPECT_FALSE(row());
  h.keychain_store->put("cloudkit_token", {0xFF});
  EXPECT_EQ(load_relay_secret(h.db, keychain()), "");
  EXPECT_FALSE(row());
}

// A poisoned lock skips both the read and the migration, so the row keeps its old value although
// the keychain copy was returned.
TEST_F(RelaySecretTest, PoisonedLockSkipsTheDatabaseOnLoad) {
  ASSERT_TRUE(h.db->lock()->kv_put("relay_secret", bytes("in-db")).ok());
  h.keychain_store->put("cloudkit_token", bytes("in-keychain"));
  h.db->poison_for_test();
  EXPECT_EQ(load_relay_secret(h.db, keychain()), "in-keychain");
  auto guard = h.db->lock_even_if_poisoned();
  EXPECT_EQ(*guard->kv_get("relay_secret"), bytes("in-db"));  // not migrated over
}

TEST_F(RelaySecretTest, StoreWritesBothCopies) {
  ASSERT_TRUE(store_relay_secret(h.db, keychain(), secret44).ok());
  EXPECT_EQ(row(), bytes(secret44));
  EXPECT_EQ(h.keychain_store->get("cloudkit_token"), bytes(secret44));
  EXPECT_EQ(row()->size(), 44u);  // the text's bytes, not the decoded 32
}

// The mirror's failure shows only as one debug line; the database row alone makes the store a
// success.
TEST_F(RelaySecretTest, StoreWithAFailingKeychainStillSucceeds) {
  h.keychain_store->fail_writes(true);
  ASSERT_TRUE(store_relay_secret(h.db, keychain(), "abc").ok());
  EXPECT_EQ(row(), bytes("abc"));
  EXPECT_EQ(h.count_logged("DEBUG vellumtided::session: keychain mirror of relay_secret failed "
                           "(kv_store write succeeded; non-fatal) error="),
            1u);
}

// The keychain starts without the item, so its absence afterwards shows that the store returned
// before reaching the mirror.
TEST_F(RelaySecretTest, StoreOnAPoisonedLockFailsAndLeavesTheKeychainAlone) {
  h.db->poison_for_test();
  Status s = store_relay_secret(h.db, keychain(), "abc");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "db mutex poisoned");
  EXPECT_FALSE(h.keychain_store->has("cloudkit_token"));
}

// With the table gone, the failed read falls through to the keychain and the failed write only
// warns, so "k" still comes back. The store treats the same database error as fatal.
TEST_F(RelaySecretTest, FailedMigrationWriteIsLoggedAndTheSecretStillReturned) {
  h.keychain_store->put("cloudkit_token", bytes("k"));
  // Another connection removes the table, so both the read and the
  // migration write fail.
  sqlite3* raw = nullptr;
  // Opens the harness's database file a second time, so the table disappears beneath the
  // connection that the code under test keeps using.
  ASSERT_EQ(sqlite3_open((h.dir + "/state.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE kv_store", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(load_relay_secret(h.db, keychain()), "k");
  EXPECT_EQ(h.count_logged("WARN vellumtided::session: kv_put relay_secret migration failed "
                           "error=no such table: kv_store"),
            1u);
  // And the store reports the database's error without touching the keychain.
  h.keychain_store->put("cloudkit_token", bytes("old"));
  Status s = store_relay_secret(h.db, keychain(), "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no such table: kv_store");
  // "old" surviving shows that a failed database write stops the store before the mirror, so the
  // keychain never gets ahead of the row.
  EXPECT_EQ(h.keychain_store->get("cloudkit_token"), bytes("old"));
}

// The later store succeeds in the database, yet the engine keeps the value it read at
// construction; a new secret takes effect only in an engine built afterwards.
TEST_F(RelaySecretTest, EngineLoadsTheSecretOnceAtConstruction) {
  h.keychain_store->put("cloudkit_token", bytes("boot"));
  h.start_engine();
  EXPECT_EQ(h.engine().relay_secret(), "boot");
  // A secret stored afterwards is not picked up by the running engine.
  ASSERT_TRUE(store_relay_secret(h.db, keychain(), "later").ok());
  EXPECT_EQ(h.engine().relay_secret(), "boot");
}

}  // namespace
}  // namespace vt
