// The reads of the flag cleanup report over real tables: each flag's usage inside the window,
// its default-branch reference counts and last sighting, the team's repository scans, and the
// deleted keys that unresolved default-branch references still name. Code-reference rows are
// written straight into their tables, as an upload would leave them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/insight/flag_cleanup.hpp"
#include "db/feature_fixture.hpp"

namespace quorvel::flag_cleanup_store_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

class FlagCleanupStoreTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid add_repository(const Uuid& team, const std::string& name,
                      const std::string& default_branch = "main") {
    const Uuid id = Uuid::v4();
    run("INSERT INTO code_ref_repositories (id, team_id, name, default_branch) "
        "VALUES ($1, $2, $3, $4)",
        id, team, name, default_branch);
    return id;
  }

  Uuid add_branch(const Uuid& repository, const std::string& name,
                  std::string_view scanned_at = "2026-06-01T00:00:00Z") {
    const Uuid id = Uuid::v4();
    run("INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanned_at, "
        "scanner_version) VALUES ($1, $2, $3, 'abc123', $4::timestamptz, '1.0')",
        id, repository, name, std::string(scanned_at));
    return id;
  }

  // `feature` none: the key named no flag of the team when it was uploaded.
  void add_reference(const Uuid& branch, std::optional<Uuid> feature, const std::string& key,
                     const std::string& path, int line = 1) {
    run("INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "VALUES ($1, $2, $3, $4, $5, 'sdk_call')",
        branch, feature, key, path, line);
  }

  void add_last_seen(const Uuid& feature, const Uuid& repository, std::string_view seen_at) {
    run("INSERT INTO code_ref_last_seen (feature_id, repository_id, last_seen_at, "
        "last_commit_sha) VALUES ($1, $2, $3::timestamptz, 'abc123')",
        feature, repository, std::string(seen_at));
  }

  void add_usage(const Uuid& feature, std::string_view day, long count, long bulk) {
    run("INSERT INTO feature_evaluation_daily (feature_id, day, count, bulk_count, "
        "last_evaluated_at) VALUES ($1, $2::date, $3, $4, $2::date)",
        feature, std::string(day), count, bulk);
  }

  // A deletion record of a flag of `team` as the flag deletion writes it, `ago` before now;
  // `with_key` false leaves the key out of the metadata.
  void add_deletion(const Uuid& team, const std::string& key, std::string_view ago,
                    bool with_key = true) {
    const std::string metadata = with_key ? R"({"feature_id": ")" + Uuid::v4().to_string() +
                                                R"(", "feature_key": ")" + key +
                                                R"(", "team_id": ")" + team.to_string() + R"("})"
                                          : R"({"feature_id": ")" + Uuid::v4().to_string() +
                                                R"(", "team_id": ")" + team.to_string() + R"("})";
    run("INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, "
        "created_at) VALUES ('feature_deleted', 'feature', $1, 'Deleted', $2::jsonb, "
        "NOW() - $3::interval)",
        key, metadata, std::string(ago));
  }

  std::vector<db::CleanupCandidateRow> candidates(const Uuid& team, sys_days since) {
    auto rows = store_.list_cleanup_candidates(team, since);
    EXPECT_TRUE(rows.has_value()) << rows.error().debug();
    return rows.value_or(std::vector<db::CleanupCandidateRow>{});
  }

  db::CleanupCandidateRow candidate(const Uuid& team, const std::string& key,
                                    sys_days since = sys_days{std::chrono::days(0)}) {
    for (auto& row : candidates(team, since)) {
      if (row.key == key) return row;
    }
    ADD_FAILURE() << "no candidate " << key;
    return {};
  }

  std::vector<db::DeletedKeyReferenceRow> deleted_keys(const Uuid& team, int days = 90) {
    auto rows = store_.list_deleted_feature_keys(team, days);
    EXPECT_TRUE(rows.has_value()) << rows.error().debug();
    return rows.value_or(std::vector<db::DeletedKeyReferenceRow>{});
  }

  db::FlagCleanupRepository store_{pool_};
  Uuid team_ = add_team("cleaners");
  Uuid other_team_ = add_team("others");
};

TEST_F(FlagCleanupStoreTest, UsageCountsSingleAndBulkEvaluationsInsideTheWindow) {
  const Uuid flag = add_feature(team_, "checkout");
  add_usage(flag, "2026-05-31", 1000, 0);  // the day before the window
  add_usage(flag, "2026-06-01", 10, 4);    // the window's first day
  add_usage(flag, "2026-06-10", 7, 7);     // bulk polls only
  add_usage(flag, "2026-06-12", 5, 0);
  const Uuid quiet = add_feature(team_, "quiet");
  add_usage(quiet, "2026-05-01", 3, 1);

  const sys_days since{std::chrono::year{2026} / 6 / 1};
  const auto checkout = candidate(team_, "checkout", since);
  EXPECT_EQ(checkout.evaluations, 6 + 0 + 5);
  EXPECT_EQ(checkout.bulk_evaluations, 4 + 7);
  // Usage only outside the window reads as none at all.
  const auto silent = candidate(team_, "quiet", since);
  EXPECT_EQ(silent.evaluations, 0);
  EXPECT_EQ(silent.bulk_evaluations, 0);
  EXPECT_EQ(candidate(team_, "quiet").evaluations, 2);
}

TEST_F(FlagCleanupStoreTest, EveryFlagOfTheTeamByKeyWithItsStoredColumns) {
  const Uuid bare = add_feature(team_, "zeta", "draft");
  add_feature(team_, "alpha", "archived");
  add_feature(team_, "mid", "deprecated");
  add_feature(other_team_, "foreign");
  run("UPDATE features SET description = 'Checkout rework', flag_kind = 'ops', active = FALSE, "
      "expires_at = '2026-07-01T00:00:00Z', last_evaluated_at = '2026-06-02T03:04:05.5Z', "
      "evaluation_count_90d = 42 WHERE key = 'mid'");
  run("UPDATE features SET created_at = NULL WHERE id = $1", bare);

  const Timestamp before = now();
  const auto rows = candidates(team_, sys_days{});
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  const auto& mid = rows[1];
  EXPECT_EQ(mid.description, "Checkout rework");
  EXPECT_EQ(mid.lifecycle_stage, "deprecated");
  EXPECT_EQ(mid.flag_kind, "ops");
  EXPECT_FALSE(mid.active);
  EXPECT_EQ(mid.expires_at, at("2026-07-01T00:00:00Z"));
  EXPECT_EQ(mid.last_evaluated_at, at("2026-06-02T03:04:05.5Z"));
  EXPECT_EQ(mid.evaluation_count_90d, 42);

  // A flag with nothing around it still has its row, with zeros and no sighting.
  const auto& zeta = rows[2];
  EXPECT_EQ(zeta.feature_id, bare);
  EXPECT_EQ(zeta.flag_kind, std::nullopt);
  EXPECT_EQ(zeta.description, std::nullopt);
  EXPECT_EQ(zeta.evaluations, 0);
  EXPECT_EQ(zeta.bulk_evaluations, 0);
  EXPECT_EQ(zeta.references_count, 0);
  EXPECT_EQ(zeta.files, 0);
  EXPECT_EQ(zeta.repositories, 0);
  EXPECT_EQ(zeta.last_seen_in_code_at, std::nullopt);
  // No stored creation time reads as the statement's time.
  EXPECT_GE(zeta.created_at, before - 1s);
  EXPECT_LE(zeta.created_at, now() + 1s);

  EXPECT_TRUE(candidates(Uuid::v4(), sys_days{}).empty());
}

TEST_F(FlagCleanupStoreTest, OnlyResolvedReferencesOnDefaultBranchesCount) {
  const Uuid flag = add_feature(team_, "checkout");
  const Uuid web = add_repository(team_, "web");
  const Uuid api = add_repository(team_, "api", "trunk");
  const Uuid web_main = add_branch(web, "main");
  const Uuid web_feature = add_branch(web, "feature/x");
  const Uuid api_trunk = add_branch(api, "trunk");
  const Uuid api_main = add_branch(api, "main");  // not api's default branch

  // Two references in one file: two references, one file. The same path in another
  // repository is another file.
  add_reference(web_main, flag, "checkout", "src/cart.ts", 3);
  add_reference(web_main, flag, "checkout", "src/cart.ts", 9);
  add_reference(web_main, flag, "checkout", "src/pay.ts");
  add_reference(api_trunk, flag, "checkout", "src/cart.ts");
  // None of these count: a branch that is not the default, and a key that named no flag.
  add_reference(web_feature, flag, "checkout", "src/new.ts");
  add_reference(api_main, flag, "checkout", "src/old.ts");
  add_reference(web_main, std::nullopt, "checkout", "src/typo.ts");
  // Another team's repository that happens to hold the flag's id.
  const Uuid foreign = add_repository(other_team_, "web");
  add_reference(add_branch(foreign, "main"), flag, "checkout", "src/cart.ts");

  auto row = candidate(team_, "checkout");
  EXPECT_EQ(row.references_count, 4);
  EXPECT_EQ(row.files, 3);
  EXPECT_EQ(row.repositories, 2);

  // A new default branch counts only once a scan of that name exists.
  run("UPDATE code_ref_repositories SET default_branch = 'develop' WHERE id = $1", web);
  row = candidate(team_, "checkout");
  EXPECT_EQ(row.references_count, 1);
  EXPECT_EQ(row.files, 1);
  EXPECT_EQ(row.repositories, 1);
  run("UPDATE code_ref_repositories SET default_branch = 'feature/x' WHERE id = $1", web);
  row = candidate(team_, "checkout");
  EXPECT_EQ(row.references_count, 2);
  EXPECT_EQ(row.files, 2);
  EXPECT_EQ(row.repositories, 2);
}

TEST_F(FlagCleanupStoreTest, LastSightingIsTheLatestOverTheTeamsRepositories) {
  const Uuid flag = add_feature(team_, "checkout");
  add_last_seen(flag, add_repository(team_, "web"), "2026-05-01T10:00:00Z");
  add_last_seen(flag, add_repository(team_, "api"), "2026-06-03T08:30:00.25Z");
  // A sighting in another team's repository is not this team's.
  add_last_seen(flag, add_repository(other_team_, "web"), "2026-06-10T00:00:00Z");
  // It outlives the references: none are stored here.
  const auto row = candidate(team_, "checkout");
  EXPECT_EQ(row.last_seen_in_code_at, at("2026-06-03T08:30:00.25Z"));
  EXPECT_EQ(row.references_count, 0);
}

TEST_F(FlagCleanupStoreTest, RepositoryScansByNameWithTheDefaultBranchsScanTime) {
  EXPECT_TRUE(store_.list_repository_scans(team_).value().empty());

  const Uuid web = add_repository(team_, "web");
  add_branch(web, "main", "2026-06-01T12:00:00Z");
  add_branch(web, "feature/x", "2026-06-14T12:00:00Z");
  // Only other branches scanned: no scan time.
  const Uuid api = add_repository(team_, "api", "trunk");
  add_branch(api, "main", "2026-06-14T12:00:00Z");
  // The default branch is compared byte for byte.
  const Uuid cli = add_repository(team_, "cli", "Main");
  add_branch(cli, "main", "2026-06-14T12:00:00Z");
  add_repository(other_team_, "alpha");

  const auto scans = store_.list_repository_scans(team_);
  ASSERT_TRUE(scans.has_value()) << scans.error().debug();
  EXPECT_EQ(*scans, (std::vector<db::RepositoryScanRow>{
                        {.id = api, .name = "api", .last_scan_at = std::nullopt},
                        {.id = cli, .name = "cli", .last_scan_at = std::nullopt},
                        {.id = web, .name = "web", .last_scan_at = at("2026-06-01T12:00:00Z")},
                    }));
}

TEST_F(FlagCleanupStoreTest, DeletedKeysStillReferencedOnDefaultBranches) {
  // No repository: no deleted key, whatever was deleted.
  add_deletion(team_, "gone", "2 days");
  EXPECT_TRUE(deleted_keys(team_).empty());

  const Uuid web = add_repository(team_, "web");
  const Uuid api = add_repository(team_, "api");
  const Uuid web_main = add_branch(web, "main");
  const Uuid api_main = add_branch(api, "main");
  const Uuid web_side = add_branch(web, "side");

  // Deleted twice: the later deletion is reported. Two references in one file, one elsewhere.
  add_deletion(team_, "gone", "40 days");
  add_reference(web_main, std::nullopt, "gone", "src/a.ts", 1);
  add_reference(web_main, std::nullopt, "gone", "src/a.ts", 2);
  add_reference(api_main, std::nullopt, "gone", "src/a.ts");
  // Only a side branch still names it.
  add_deletion(team_, "side-only", "1 day");
  add_reference(web_side, std::nullopt, "side-only", "src/b.ts");
  // Deleted and made again: its references resolve to the new flag, and even an unresolved
  // one does not bring the key back.
  add_deletion(team_, "reborn", "1 day");
  const Uuid reborn = add_feature(team_, "reborn");
  add_reference(web_main, reborn, "reborn", "src/c.ts");
  add_reference(web_main, std::nullopt, "reborn", "src/c.ts", 5);
  // Outside the window.
  add_deletion(team_, "ancient", "91 days");
  add_reference(web_main, std::nullopt, "ancient", "src/d.ts");
  // A record without the key, and another team's deletion of a key this team's code names.
  add_deletion(team_, "keyless", "1 day", false);
  add_reference(web_main, std::nullopt, "keyless", "src/e.ts");
  add_deletion(other_team_, "theirs", "1 day");
  add_reference(web_main, std::nullopt, "theirs", "src/f.ts");
  // Deleted by this team, named only in another team's repository.
  add_deletion(team_, "elsewhere", "1 day");
  add_reference(add_branch(add_repository(other_team_, "web"), "main"), std::nullopt, "elsewhere",
                "src/g.ts");

  const auto rows = deleted_keys(team_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "gone");
  EXPECT_GT(rows[0].deleted_at, now() - 3 * 24h);
  EXPECT_LT(rows[0].deleted_at, now() - 24h);
  EXPECT_EQ(rows[0].references_count, 3);
  EXPECT_EQ(rows[0].files, 2);
  EXPECT_EQ(rows[0].repositories, 2);

  // The window is the caller's: a short one drops the key, a long one finds the old one too.
  EXPECT_TRUE(deleted_keys(team_, 1).empty());
  const auto wide = deleted_keys(team_, 120);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].key, "ancient");
  EXPECT_EQ(wide[1].key, "gone");
}

}  // namespace
}  // namespace quorvel::flag_cleanup_store_test
