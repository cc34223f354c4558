// The statements of a repository settings change against PostgreSQL: the lock finds only the
// team's repository, the update writes exactly the three settings, and the branch read on the
// change's transaction shows its scans before they commit, by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/insight/code_refs/admin_statements.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "database/insight/code_refs/upload_statements.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::testing::code_refs_settings_test {
namespace {

class CodeRefsSettingsTest : public PoolDatabaseTest {
 protected:
  Uuid add_team() {
    const Uuid id = Uuid::v4();
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", id, id.to_string());
    return id;
  }
  db::CodeRefRepositoryRow repository(const Uuid& team) {
    auto row = db::upsert_code_ref_repository(*pool_, team, "github.com/acme/shop",
                                              std::string("https://x/{path}"), std::string("main"),
                                              "main");
    EXPECT_TRUE(row.has_value()) << row.error().debug();
    return *row;
  }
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
  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  auto own = db::lock_repository(*tx, stored.id, team);
  ASSERT_TRUE(own.has_value()) << own.error().debug();
  EXPECT_EQ(*own, stored);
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
  auto written = db::update_repository_settings(*pool_, stored.id, " dev ", std::nullopt, true);
  ASSERT_TRUE(written.has_value()) << written.error().debug();
  auto expected = stored;
  expected.default_branch = " dev ";
  expected.browse_url_template.reset();
  expected.settings_pinned = true;
  EXPECT_EQ(*written, expected);

  auto again = db::update_repository_settings(*pool_, stored.id, "main",
                                              std::string("https://y/{path}"), false);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(again->browse_url_template, "https://y/{path}");
  EXPECT_FALSE(again->settings_pinned);

  auto missing = db::update_repository_settings(*pool_, Uuid::v4(), "main", std::nullopt, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(CodeRefsSettingsTest, TheBranchReadOnTheTransactionSeesItsUncommittedScansByName) {
  const Uuid team = add_team();
  const auto stored = repository(team);
  for (const auto* name : {"main", "Zeta"}) branch(stored.id, name);
  const auto namesake = repository(add_team());  // another team's namesake stays out
  branch(namesake.id, "main");

  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(db::upsert_code_ref_branch(*tx, db::CodeRefBranchScan{.repository_id = stored.id,
                                                                    .name = "alpha",
                                                                    .commit_sha = "def",
                                                                    .scanner_version = "1.0"}));
  const Uuid ids[] = {stored.id};
  auto branches = db::list_repository_branches(*tx, ids);
  ASSERT_TRUE(branches.has_value()) << branches.error().debug();
  std::vector<std::string> names;
  for (const auto& row : *branches) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "main"}));
  for (const auto& row : *branches) EXPECT_EQ(row.repository_id, stored.id);
  // Outside the transaction the new scan is not there yet.
  EXPECT_EQ(scalar("SELECT count(*) FROM code_ref_branches WHERE repository_id = $1", stored.id),
            "2");

  // An unknown repository, and one without a scan, come with no branches.
  const Uuid unknown[] = {Uuid::v4()};
  auto none = db::list_repository_branches(*tx, unknown);
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_TRUE(none->empty());
  const Uuid bare[] = {repository(add_team()).id};
  auto empty = db::list_repository_branches(*pool_, bare);
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quorvel::testing::code_refs_settings_test
