// The snapshot key store on a real database: the two unique constraints told apart by name,
// retirement of the active key only, and the reads' order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/delivery/edge_snapshot_key.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::edge_snapshot_key_store_test {
namespace {

// Writes snapshot key rows through the store's transaction functions, then reads the committed
// rows back through a repository on the pool. Each row gets a fresh random id, so two rows can
// clash only on what a test chooses: the key id or the active status. The fixture's insert commits
// each row in its own transaction, so a refused row leaves the earlier ones in place.
db::EdgeSnapshotKey key_row(std::string key_id, std::string status) {
  return db::EdgeSnapshotKey{.id = Uuid::v4(),
                             .key_id = std::move(key_id),
                             .public_key = "public",
                             .sealed_private_key = "sealed",
                             .status = std::move(status),
                             .created_at = now(),
                             .created_by = Uuid::v4()};
}

class EdgeSnapshotKeyStoreTest : public testing::PoolDatabaseTest {
 protected:
  // Commits only when the insert succeeded; otherwise the store's error goes back to the test,
  // which inspects its kind.
  Result<void> insert(const db::EdgeSnapshotKey& key) {
    auto tx = pool_->begin();
    EXPECT_TRUE(tx);
    auto inserted = db::insert_snapshot_key(*tx, key);
    if (inserted) {
      EXPECT_TRUE(tx->commit());
    }
    return inserted;
  }
};

TEST_F(EdgeSnapshotKeyStoreTest, UniqueViolationsAreToldApartByConstraint) {
  const auto first = key_row("esk_1", "active");
  ASSERT_TRUE(insert(first));
  auto second_active = insert(key_row("esk_2", "active"));
  ASSERT_FALSE(second_active);
  EXPECT_EQ(second_active.error().kind(), ErrorKind::SnapshotKeyActive);
  // Retired on purpose: a second active row named esk_1 would break both rules, and the error
  // could not show which constraint was recognised.
  auto same_id = insert(key_row("esk_1", "retired"));
  ASSERT_FALSE(same_id);
  EXPECT_EQ(same_id.error().kind(), ErrorKind::RecordAlreadyExists);
  EXPECT_EQ(same_id.error().text(), "esk_1");

  const db::EdgeSnapshotKeyRepository keys(pool_);
  auto active = keys.active_key();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ(**active, first);
}

TEST_F(EdgeSnapshotKeyStoreTest, OnlyTheActiveKeyRetires) {
  ASSERT_TRUE(insert(key_row("esk_old", "retired")));
  ASSERT_TRUE(insert(key_row("esk_new", "active")));
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  const auto at = now();
  // False is a successful answer meaning no row was retired; a database error would not compare
  // equal to it.
  EXPECT_EQ(db::retire_active_key(*tx, "esk_old", at), Result<bool>(false));
  EXPECT_EQ(db::retire_active_key(*tx, "esk_unknown", at), Result<bool>(false));
  EXPECT_EQ(db::retire_active_key(*tx, "esk_new", at), Result<bool>(true));
  // Runs in the same transaction, so it already sees the uncommitted retirement and finds no key
  // to lock.
  auto locked = db::lock_active_key(*tx);
  ASSERT_TRUE(locked);
  EXPECT_FALSE(*locked);
  ASSERT_TRUE(tx->commit());

  const db::EdgeSnapshotKeyRepository keys(pool_);
  auto all = keys.list_keys();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].key_id, "esk_new");
  EXPECT_EQ((*all)[0].status, "retired");
  EXPECT_EQ((*all)[0].retired_at, at);
  // esk_old was stored without a retirement time, so an empty value here shows the refused call
  // did not stamp it.
  EXPECT_FALSE((*all)[1].retired_at);
  auto active = keys.active_key();
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);
}

}  // namespace
}  // namespace quorvel::edge_snapshot_key_store_test
