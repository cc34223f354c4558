// The activity records of repository administration: written on the change's own transaction
// (gone with it when it rolls back), naming the repository, with or without an actor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/audit/activity_log.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"
#include "logic/insight/code_refs/repository_activity.hpp"

namespace quorvel::testing::code_refs_activity_test {
namespace {

// Writes repository activities through a real transaction and reads them back with plain SQL, so
// the checks see what was stored and not what the call returned. One test commits and compares the
// columns; the other drops the transaction and expects no row.
class RepositoryActivityTest : public PoolDatabaseTest {
 protected:
  // Joins the columns into one string so that a single comparison covers them all. In SQL, || with
  // a NULL gives NULL, so the nullable actor columns are replaced by "-"; without that, a record
  // with no actor would lose the whole line.
  std::string record_of(const Uuid& repository) {
    return scalar(
        "SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
        "coalesce(actor_id::text, '-') || '|' || coalesce(actor_name, '-') || '|' || description "
        "FROM activity_log WHERE entity_id = $1::text",
        repository.to_string());
  }
};

TEST_F(RepositoryActivityTest, RecordNamesTheRepositoryAndItsActorOrNone) {
  const db::ActivityLogRepository activities(pool_);
  const Uuid actor_id = Uuid::v4();
  // Creates the user first, so the actor id in the record belongs to an existing row.
  run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) VALUES ($1, "
      "'ada', 'x', 'Ada', 'L', 'ada@example.com')",
      actor_id);
  struct Case {
    std::string name;
    std::optional<logic::RepositoryActor> actor;
    std::string actor_columns;
  };
  const std::vector<Case> cases = {
      {"with an actor", logic::RepositoryActor{.id = actor_id, .username = "ada"},
       actor_id.to_string() + "|ada"},
      {"without an actor", std::nullopt, "-|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case keeps the lookup by entity_id from finding the previous case's record.
    const Uuid repository = Uuid::v4();
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    const nlohmann::json metadata = {{"team_id", "t"}, {"repository_id", repository.to_string()}};
    ASSERT_TRUE(logic::log_repository_activity(*tx, activities, logic::kCodeRefRepositoryDeleted,
                                               repository,
                                               "Deleted code references of "
                                               "repository 'shop'",
                                               c.actor, metadata)
                    .has_value());
    // The record becomes visible outside the transaction only after this commit, so the reads have
    // to follow it.
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_EQ(record_of(repository), "code_ref_repository_deleted|code_ref_repository|" +
                                         repository.to_string() + "|" + c.actor_columns +
                                         "|Deleted code references of repository 'shop'");
    // Comparing as jsonb ignores key order and spacing, which the stored form need not share with
    // dump().
    EXPECT_EQ(scalar("SELECT (metadata = $2::jsonb)::text FROM activity_log WHERE entity_id = "
                     "$1::text",
                     repository.to_string(), metadata.dump()),
              "true");
  }
}

TEST_F(RepositoryActivityTest, RecordGoesWithARolledBackChange) {
  const db::ActivityLogRepository activities(pool_);
  const Uuid repository = Uuid::v4();
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    // Checks that the write itself succeeded, so the zero counted below comes from the rollback
    // and not from a failed insert.
    ASSERT_TRUE(logic::log_repository_activity(*tx, activities, logic::kCodeRefBranchDeleted,
                                               repository, "Deleted", std::nullopt,
                                               nlohmann::json::object())
                    .has_value());
  }  // dropped uncommitted
  // Has to run after the block closes, when the transaction has been destroyed without a commit.
  EXPECT_EQ(
      count("SELECT count(*) FROM activity_log WHERE entity_id = $1::text", repository.to_string()),
      0);
}

}  // namespace
}  // namespace quorvel::testing::code_refs_activity_test
