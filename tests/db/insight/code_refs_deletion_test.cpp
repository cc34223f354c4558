// The deletions of scanned repositories and branch scans against PostgreSQL: the rows come
// back whole, only for the team that has them and the exact branch name, the cascades take what
// is stored below, and the branch deletion's step needs no connection besides its transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "database/audit/activity_log.hpp"
#include "database/insight/code_refs/deletion_statements.hpp"
#include "database/insight/code_refs/upload_statements.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"
#include "logic/insight/code_refs/repository_deletion.hpp"

namespace quorvel::testing::code_refs_deletion_test {
namespace {

// The helpers build on one another from the top down: a team, a repository in it, a branch scan in
// that, then references on the scan and a last-seen mark on the repository. They write through the
// fixture's pool rather than through a test's own transaction, so their rows are there for
// whatever connection the test uses next.
class CodeRefDeletionTest : public PoolDatabaseTest {
 protected:
  // The id doubles as the name, so two teams in one test never share one.
  Uuid add_team() {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", id, id.to_string());
    return id;
  }
  db::CodeRefRepositoryRow repository(const Uuid& team, std::string_view name) {
    auto row = db::upsert_code_ref_repository(*pool_, team, name, "https://h/{path}",
                                              std::string("main"), "main");
    // A helper that returns a row cannot use ASSERT_TRUE, which leaves the function with a plain
    // return. The streamed error() is evaluated only when the check fails, so it is not read on
    // success.
    EXPECT_TRUE(row.has_value()) << row.error().debug();
    return *row;
  }
  // The four counts are all different and none is zero (3, 1, 4, 2), so a test comparing the whole
  // row notices a count that was dropped or read from a neighbouring column.
  db::CodeRefBranchRow branch(const Uuid& repository, std::string_view name,
                              db::CodeRefUploader uploader = {}) {
    auto row = db::upsert_code_ref_branch(*pool_, db::CodeRefBranchScan{.repository_id = repository,
                                                                        .name = std::string(name),
                                                                        .commit_sha = "abc",
                                                                        .uploader = uploader,
                                                                        .scanner_version = "1.0",
                                                                        .files_scanned = 3,
                                                                        .ref_count = 1,
                                                                        .keys_searched = 4,
                                                                        .truncated_count = 2});
    EXPECT_TRUE(row.has_value()) << row.error().debug();
    return *row;
  }
  // {&one, 1} is a view of one element, a pointer and a length, over a local that outlives the
  // call. The statement swaps the whole scan, so calling this twice for one branch still leaves
  // one row.
  void reference(const Uuid& branch) {
    const db::NewCodeReference one{
        .feature_key = "k", .path = "a.ts", .line = 1, .kind = "sdk_call"};
    ASSERT_TRUE(db::replace_branch_references(*pool_, branch, {&one, 1}).has_value());
  }
  // Each call adds a flag of its own, with its id as key, and marks it as seen in the repository.
  // The mark belongs to the repository and not to a branch, which is what the two deletions treat
  // differently.
  void last_seen(const Uuid& team, const Uuid& repository) {
    const Uuid flag = Uuid::v4();
    run("INSERT INTO features (id, key, feature_type, team_id) VALUES ($1, $2, 'Simple', $3)", flag,
        flag.to_string(), team);
    const std::vector<Uuid> flags = {flag};
    ASSERT_TRUE(db::mark_features_last_seen(*pool_, flags, repository, "abc").has_value());
  }
  // Table and column names cannot be bound as parameters, so they are joined into the text and
  // only the id is bound. Pass literals for both names.
  long rows_of(std::string_view table, std::string_view column, const Uuid& id) {
    return count(std::string("SELECT count(*) FROM ") + std::string(table) + " WHERE " +
                     std::string(column) + " = $1",
                 id);
  }
};

TEST_F(CodeRefDeletionTest, RepositoryRowComesBackOnlyForItsTeamAndTakesEverythingBelow) {
  const Uuid team = add_team();
  const Uuid other = add_team();
  const auto shop = repository(team, "shop");
  const auto main = branch(shop.id, "main");
  reference(main.id);
  last_seen(team, shop.id);
  // The second repository is the control: its branch is also called "main", so a delete reaching
  // further down by name instead of by id would empty it too.
  const auto docs = repository(team, "docs");
  const auto docs_main = branch(docs.id, "main");
  reference(docs_main.id);

  // Two levels are checked: the outer value says the statement ran, the inner one whether a row
  // was deleted. Another team's repository is an empty result and not an error.
  auto foreign = db::delete_code_ref_repository_row(*pool_, shop.id, other);
  ASSERT_TRUE(foreign.has_value()) << foreign.error().debug();
  EXPECT_FALSE(*foreign);
  EXPECT_EQ(rows_of("code_ref_repositories", "id", shop.id), 1);

  auto deleted = db::delete_code_ref_repository_row(*pool_, shop.id, team);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  // The expected row is the one the upsert returned, so the delete has to hand back the values as
  // they were stored.
  EXPECT_EQ(*deleted, shop);
  EXPECT_EQ(rows_of("code_ref_branches", "repository_id", shop.id), 0);
  EXPECT_EQ(rows_of("code_references", "branch_id", main.id), 0);
  EXPECT_EQ(rows_of("code_ref_last_seen", "repository_id", shop.id), 0);
  EXPECT_EQ(rows_of("code_references", "branch_id", docs_main.id), 1);

  // Deleting again succeeds with an empty result, the same answer as for the foreign team.
  auto again = db::delete_code_ref_repository_row(*pool_, shop.id, team);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_F(CodeRefDeletionTest, BranchRowComesBackWholeForTheExactNameOfTheTeamsRepository) {
  const Uuid team = add_team();
  const Uuid other = add_team();
  const Uuid uploader = Uuid::v4();
  run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) VALUES ($1, "
      "$2, 'x', 'A', 'B', $3)",
      uploader, uploader.to_string(), uploader.to_string() + "@example.com");
  const auto shop = repository(team, "shop");
  // Only this scan names an uploader. With a null there, a delete that forgot to return the column
  // would still compare equal.
  const auto main = branch(shop.id, "main", {.user_id = uploader});
  const auto dev = branch(shop.id, "dev");
  reference(main.id);
  reference(dev.id);
  last_seen(team, shop.id);

  struct Miss {
    std::string name;
    Uuid repository;
    Uuid team;
    std::string branch;
  };
  // Each case differs from the deletable row in one part alone: the team, the name twice, then the
  // repository. "Main" would match under a comparison that ignores case, "main " under one that
  // trims.
  const std::vector<Miss> misses = {
      {"another team", shop.id, other, "main"},
      {"another letter case", shop.id, team, "Main"},
      {"a trailing space", shop.id, team, "main "},
      {"no such repository", Uuid::v4(), team, "main"},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.name);
    auto missed = db::delete_code_ref_branch_row(*pool_, m.repository, m.team, m.branch);
    ASSERT_TRUE(missed.has_value()) << missed.error().debug();
    EXPECT_FALSE(*missed);
  }
  // Both scans are still there, so the empty results above did not hide a delete.
  EXPECT_EQ(rows_of("code_ref_branches", "repository_id", shop.id), 2);

  auto deleted = db::delete_code_ref_branch_row(*pool_, shop.id, team, "main");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  EXPECT_EQ(*deleted, main);  // every column, the uploader included
  EXPECT_EQ(rows_of("code_references", "branch_id", main.id), 0);
  EXPECT_EQ(rows_of("code_references", "branch_id", dev.id), 1);
  // The mark hangs on the repository, so it outlives the branch; deleting the repository is what
  // takes it.
  EXPECT_EQ(rows_of("code_ref_last_seen", "repository_id", shop.id), 1);
  EXPECT_EQ(rows_of("code_ref_repositories", "id", shop.id), 1);
}

// With a pool of one connection, held by the transaction, any read beside it would wait until
// the pool gives up.
TEST_F(CodeRefDeletionTest, BranchDeletionStepRunsOnItsTransactionAlone) {
  const Uuid team = add_team();
  const auto shop = repository(team, "shop");
  branch(shop.id, "main");
  const Uuid actor = Uuid::v4();
  run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) VALUES ($1, "
      "$2, 'x', 'A', 'B', $3)",
      actor, actor.to_string(), actor.to_string() + "@example.com");
  // The two-second timeout makes a stray second acquire fail soon instead of stalling the run. The
  // fixture's own pool is separate, so the helpers and the counts at the end do not compete for
  // this connection.
  auto single = db::Pool::connect(
      database_.url(), {.max_connections = 1, .acquire_timeout = std::chrono::seconds(2)});
  ASSERT_TRUE(single.has_value()) << single.error().debug();
  // The log repository is built on the same one-connection pool, so an entry written through that
  // pool instead of the transaction would find no free connection.
  const db::ActivityLogRepository activities(*single);
  const logic::RepositoryActor who{.id = actor, .username = actor.to_string()};

  auto tx = (*single)->begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().debug();
  // The miss comes first on purpose. PostgreSQL refuses further statements in a transaction after
  // one has failed, so the deletion and commit that follow also show that NotFound was reached
  // without a failed statement.
  auto unknown = logic::delete_code_ref_branch_tx(*tx, activities, team, Uuid::v4(), "main", who);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::NotFound);
  auto deleted = logic::delete_code_ref_branch_tx(*tx, activities, team, shop.id, "main", who);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  // The counts below do not run on this transaction, so they see the deletion and its log entry
  // only once it is committed.
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(rows_of("code_ref_branches", "repository_id", shop.id), 0);
  // The entry is filed under the repository's id, as text, with the actor beside it, and there is
  // exactly one for the one deletion.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE entity_id = $1::text AND actor_id = $2",
                  shop.id.to_string(), actor),
            1);
}

}  // namespace
}  // namespace quorvel::testing::code_refs_deletion_test
