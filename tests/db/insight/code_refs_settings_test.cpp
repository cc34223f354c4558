// The statements of a repository settings change against PostgreSQL: the lock finds only the
// team's repository, the update writes exactly the three settings, and the repository read on
// the change's transaction shows the change before it commits, with its branch scans by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/insight/code_refs/settings_statements.hpp"
#include "database/insight/code_refs/upload_statements.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::testing::code_refs_settings_test {
namespace {

// The helpers store their rows through the pool, outside any transaction a test opens, so a test
// can compare what its transaction sees with what is already committed.
class CodeRefsSettingsTest : public PoolDatabaseTest {
 protected:
  Uuid add_team() {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", id, id.to_string());
    return id;
  }
  // The name is fixed, so calls for two teams give two repositories with the same name. The
  // returned row is the state before any settings change, which the tests compare against.
  db::CodeRefRepositoryRow repository(const Uuid& team) {
    auto row = db::upsert_code_ref_repository(*pool_, team, "github.com/acme/shop",
                                              std::string("https://x/{path}"), std::string("main"),
                                              "main");
    EXPECT_TRUE(row.has_value()) << row.error().debug();
    return *row;
  }
  // The counts and the uploader stay at their defaults, because these tests look only at a
  // branch's name and repository.
  void branch(const Uuid& repository, std::string name) {
    auto row = db::upsert_code_ref_branch(*pool_, db::CodeRefBranchScan{.repository_id = repository,
                                                                        .name = std::move(name),
                                                                        .commit_sha = "abc",
                                                                        .scanner_version = "1.0"});
    ASSERT_TRUE(row.has_value()) << row.error().debug();
  }
};

TEST_F(CodeRefsSettingsTest, TheLockFindsOnlyTheTeamsRepository) {
  const Uuid team = add_team();
  const auto stored = repository(team);
  // A row lock lasts until its transaction ends, and this one is dropped without a commit. The
  // test checks which row the lock finds, not that another session has to wait for it.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  auto own = db::lock_repository(*tx, stored.id, team);
  ASSERT_TRUE(own.has_value()) << own.error().debug();
  EXPECT_EQ(*own, stored);
  // One pair has the right repository with the wrong team, the other the right team with an
  // unknown repository. Both give an empty result rather than an error.
  for (const auto& [repository_id, team_id] :
       {std::pair{stored.id, add_team()}, std::pair{Uuid::v4(), team}}) {
    auto none = db::lock_repository(*tx, repository_id, team_id);
    ASSERT_TRUE(none.has_value()) << none.error().debug();
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(CodeRefsSettingsTest, TheUpdateWritesTheThreeSettingsAndAMissingRowIsAFailure) {
  const Uuid team = add_team();
  const auto stored = repository(team);
  // The spaces around "dev" must survive, as the statement stores the name as given. The absent
  // template clears the column here, whereas in an upload's upsert an absent template keeps the
  // stored one.
  auto written = db::update_repository_settings(*pool_, stored.id, " dev ", std::nullopt, true);
  ASSERT_TRUE(written.has_value()) << written.error().debug();
  // Starting from a copy of the stored row makes the comparison cover every other column too: an
  // update that also moved the upload time would fail it.
  auto expected = stored;
  expected.default_branch = " dev ";
  expected.browse_url_template.reset();
  expected.settings_pinned = true;
  EXPECT_EQ(*written, expected);

  // The row is pinned by now and the update still applies. Pinning holds back uploads, not this
  // statement.
  auto again = db::update_repository_settings(*pool_, stored.id, "main",
                                              std::string("https://y/{path}"), false);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(again->browse_url_template, "https://y/{path}");
  EXPECT_FALSE(again->settings_pinned);

  // Unlike the lock, which answers a missing row with an empty result, the update reports an
  // error, so a caller should find the repository before updating it.
  auto missing = db::update_repository_settings(*pool_, Uuid::v4(), "main", std::nullopt, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(CodeRefsSettingsTest, TheReadOnTheTransactionSeesItsUncommittedChangeAndBranchesByName) {
  const Uuid team = add_team();
  const auto stored = repository(team);
  // The insertion order differs from the expected one, so the list cannot come out right by
  // chance.
  for (const auto* name : {"main", "Zeta", "alpha"}) branch(stored.id, name);
  repository(add_team());  // another team's namesake stays out

  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  // This runs on tx and stays uncommitted to the end of the test; the read that follows must use
  // the same transaction to see it.
  ASSERT_TRUE(db::update_repository_settings(*tx, stored.id, "alpha", std::nullopt, true));
  auto entry = db::read_repository_with_branches(*tx, stored.id);
  ASSERT_TRUE(entry.has_value()) << entry.error().debug();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->repository.default_branch, "alpha");
  EXPECT_TRUE((*entry)->repository.settings_pinned);
  std::vector<std::string> names;
  for (const auto& row : (*entry)->branches) names.push_back(row.name);
  // Names compare by character code, where "Z" comes before "a". A language-aware collation would
  // give alpha, main, Zeta.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "main"}));
  for (const auto& row : (*entry)->branches) EXPECT_EQ(row.repository_id, stored.id);
  // Outside the transaction nothing has changed yet.
  EXPECT_EQ(scalar("SELECT default_branch FROM code_ref_repositories WHERE id = $1", stored.id),
            "main");

  auto none = db::read_repository_with_branches(*tx, Uuid::v4());
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_FALSE(none->has_value());

  // A repository without a scan comes with no branches.
  const auto bare = repository(add_team());
  // This read takes a second connection while tx still holds its own. The bare repository belongs
  // to a new team, so storing it does not wait for the row that tx has changed.
  auto empty = db::read_repository_with_branches(*pool_, bare.id);
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->branches.empty());
}

}  // namespace
}  // namespace quorvel::testing::code_refs_settings_test
