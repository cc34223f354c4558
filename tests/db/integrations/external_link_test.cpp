// Links between flags and tracker issues: what a create stores and refuses, the order of a
// flag's links, deletes that only touch the flag's own links, what the schema does to links
// when their flag or creator goes, and which flags an issue key finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log_repeats.hpp"
#include "database/integrations/external_link.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::external_link_test {
namespace {

// Runs the link repository against a real database, starting each test from one team with one
// flag. Create, delete and the team-and-key lookup exist in two forms: a repository method that
// works through the pool and takes effect by itself, and a free function ending in _in_tx whose
// work lasts only if the caller commits. Tests write through the helpers or raw SQL, then check
// the outcome through repository reads or direct counts, so a returned row is not the only
// evidence of what was stored.
class ExternalLinkStoreTest : public FeatureDatabaseTest {
 protected:
  // Only builds the input; nothing is stored until a create function gets it. The system is fixed
  // to jira, so tests of another system change that field afterwards.
  db::NewExternalLink link(const Uuid& feature, std::string key,
                           std::optional<std::string> url = std::nullopt,
                           std::optional<Uuid> creator = std::nullopt) {
    return {.feature_id = feature,
            .system = "jira",
            .external_key = std::move(key),
            .url = std::move(url),
            .created_by = creator};
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
  // create the test goes on with a default row, so later comparisons may fail as well.
  db::ExternalLinkRow created(db::NewExternalLink input) {
    auto row = links_.create_link(std::move(input));
    EXPECT_TRUE(row) << row.error().debug();
    return row.value_or(db::ExternalLinkRow{});
  }

  // Sorts what was found, so a test does not depend on the order the lookup returns. Duplicates
  // are kept, so a flag returned twice makes the comparison fail.
  std::vector<Uuid> linked(const Uuid& team, std::string_view key,
                           std::string_view system = "jira") {
    auto found = links_.find_linked_features(team, system, key);
    EXPECT_TRUE(found) << found.error().debug();
    return sorted(found.value_or(std::vector<Uuid>{}));
  }

  // Orders ids by their text form. An expected list of more than one id must go through this too
  // before it is compared with the result of linked().
  static std::vector<Uuid> sorted(std::vector<Uuid> ids) {
    std::sort(ids.begin(), ids.end(),
              [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });
    return ids;
  }

  // Keeps the repository's order, which lets tests assert it. A failed read also gives an empty
  // list, but the EXPECT has marked the test as failed by then.
  std::vector<std::string> listed_keys(const Uuid& feature) {
    auto rows = links_.list_feature_links(feature);
    EXPECT_TRUE(rows) << rows.error().debug();
    std::vector<std::string> keys;
    for (const auto& row : rows.value_or(std::vector<db::ExternalLinkRow>{})) {
      keys.push_back(row.external_key);
    }
    return keys;
  }

  // Counts the links of all flags, outside any transaction a test holds open. The exact totals
  // expected of it rely on the table being empty when a test starts.
  long stored_links() { return count("SELECT count(*) FROM feature_external_links"); }

  // Members are initialised in declaration order, so the team must stay above the flag that is
  // added to it.
  Uuid team_ = add_team("linkers");
  Uuid flag_ = add_feature(team_, "checkout");
  db::ExternalLinkRepository links_{pool_};
};

TEST_F(ExternalLinkStoreTest, CreateStoresTheLinkAsGivenWithTheDatabasesTime) {
  const Uuid creator = add_user("linker");
  const auto full =
      created(link(flag_, "PROJ-7", "https://jira.example.com/browse/PROJ-7", creator));
  EXPECT_EQ(full.feature_id, flag_);
  EXPECT_EQ(full.system, "jira");
  EXPECT_EQ(full.external_key, "PROJ-7");
  EXPECT_EQ(full.url, "https://jira.example.com/browse/PROJ-7");
  EXPECT_EQ(full.created_by, creator);
  // Matching the returned time against the stored row shows that both are the same value. The
  // one-minute bound uses the database's clock, so the test machine's clock plays no part.
  EXPECT_EQ(count("SELECT count(*) FROM feature_external_links WHERE id = $1 AND created_at = $2 "
                  "AND created_at > now() - interval '1 minute'",
                  full.id, full.created_at),
            1);

  const auto bare = created(link(flag_, "PROJ-8"));
  EXPECT_NE(bare.id, full.id);
  EXPECT_EQ(bare.url, std::nullopt);
  EXPECT_EQ(bare.created_by, std::nullopt);
  // Reads the column directly, to tell a stored null from an empty string.
  EXPECT_EQ(scalar("SELECT url FROM feature_external_links WHERE id = $1", bare.id), "NULL");

  auto listed = links_.list_feature_links(flag_);
  ASSERT_TRUE(listed) << listed.error().debug();
  // Compares whole rows, and in order: the first link was created earlier, so it is listed first.
  EXPECT_EQ(*listed, (std::vector<db::ExternalLinkRow>{full, bare}));
}

TEST_F(ExternalLinkStoreTest, CreateInATransactionIsStampedWithItsTimeAndGoesWithIt) {
  {
    // Lives only to the end of this block. Being destroyed without a commit is what rolls the
    // insert back.
    auto tx = pool_->begin().value();
    auto row = db::create_link_in_tx(tx, link(flag_, "PROJ-1"));
    ASSERT_TRUE(row) << row.error().debug();
    // The insert time is the transaction's, and the transaction sees its own link.
    EXPECT_EQ(tx.exec("SELECT 1 FROM feature_external_links WHERE id = $1 AND created_at = now()",
                      row->id)
                  ->size(),
              1u);
    // The count runs outside the open transaction, so zero here means the uncommitted link is not
    // visible to others.
    EXPECT_EQ(stored_links(), 0);
  }  // rolled back
  EXPECT_EQ(stored_links(), 0);

  // Uses the same flag, system and key as the block above. It can succeed only because the
  // rollback left no row to conflict with.
  auto tx = pool_->begin().value();
  auto row = db::create_link_in_tx(tx, link(flag_, "PROJ-1"));
  ASSERT_TRUE(row) << row.error().debug();
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(listed_keys(flag_), std::vector<std::string>{"PROJ-1"});
}

// The same flag, system and key: both forms refuse it with the link named, quietly, and the
// first link stays as it was.
TEST_F(ExternalLinkStoreTest, ARepeatedLinkIsAlreadyExistingAndKeepsTheFirst) {
  const auto first = created(link(flag_, "PROJ-7", "https://first.example.com"));

  // Wraps both forms in one signature so that the same checks run on each. Both try a different
  // URL, which would show up in the final listing if a repeat overwrote the first link.
  const std::vector<std::pair<std::string, std::function<Result<db::ExternalLinkRow>()>>> forms = {
      {"pool", [&] { return links_.create_link(link(flag_, "PROJ-7", "https://second")); }},
      {"transaction",
       [&]() -> Result<db::ExternalLinkRow> {
         // Local to the lambda, so the transaction in which the insert failed is gone before the
         // checks run.
         auto tx = pool_->begin().value();
         return db::create_link_in_tx(tx, link(flag_, "PROJ-7", "https://second"));
       }},
  };
  for (const auto& [form, create] : forms) {
    SCOPED_TRACE(form);
    // Made anew for each form and before the call, so it holds only what this attempt logs.
    LogCapture logs;
    auto repeated = create();
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), ServiceError::already_exists("external link jira PROJ-7"));
    EXPECT_EQ(repeated.error().message(), "Record external link jira PROJ-7 already exists");
    EXPECT_TRUE(logs.records().empty());
  }
  auto listed = links_.list_feature_links(flag_);
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_EQ(*listed, std::vector<db::ExternalLinkRow>{first});

  // Another letter case is another key, and another flag may link the same issue.
  const Uuid other_flag = add_feature(team_, "payments");
  created(link(flag_, "proj-7"));
  created(link(other_flag, "PROJ-7"));
  // Three rows: PROJ-7 and proj-7 on the first flag, and PROJ-7 on the other. The two refused
  // repeats added none.
  EXPECT_EQ(stored_links(), 3);
}

// The schema's other refusals are no fault of a caller that validated its input: they stay
// database errors, logged once each as a database failure, and nothing is stored.
TEST_F(ExternalLinkStoreTest, AnUnknownFlagOrCreatorOrSystemIsADatabaseError) {
  struct Case {
    std::string name;
    db::NewExternalLink input;
  };
  auto other_system = link(flag_, "PROJ-1");
  other_system.system = "github";
  const std::vector<Case> cases = {
      {"unknown flag", link(Uuid::v4(), "PROJ-1")},
      {"unknown creator", link(flag_, "PROJ-1", std::nullopt, Uuid::v4())},
      {"system not allowed", other_system},
      {"system in another case",
       [&] {
         auto input = link(flag_, "PROJ-1");
         input.system = "Jira";
         return input;
       }()},
  };
  // Counts only error-level records with the database target and message prefix, so unrelated log
  // lines do not disturb the result.
  const auto database_errors = [](const LogCapture& logs) {
    return std::ranges::count_if(logs.records(), [](const LogRecord& record) {
      return record.level == spdlog::level::err && record.target == "cindral_backend::database" &&
             record.message.starts_with("Database error: ");
    });
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    LogCapture logs;
    // The input is const here, so the call works on a copy and the same values can be used again
    // for the transaction form below.
    auto outcome = links_.create_link(input);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(database_errors(logs), 1);
    auto tx = pool_->begin().value();
    auto in_tx = db::create_link_in_tx(tx, input);
    ASSERT_FALSE(in_tx);
    EXPECT_EQ(in_tx.error().kind(), ErrorKind::DatabaseError);
    // The same failure again is left out of the log and counted.
    EXPECT_EQ(database_errors(logs), 1);
    // One repeat was held back in this case: two failures, one logged. Since every case expects
    // exactly one, the count must start from zero again for the next.
    EXPECT_EQ(log::repeat_limiter().recover(), 1u);
  }
  EXPECT_EQ(stored_links(), 0);
}

TEST_F(ExternalLinkStoreTest, AFlagsLinksComeOldestFirstAndTiesInIdOrder) {
  // Links made through the repository get the current time, so an older one has to be inserted by
  // SQL.
  run("INSERT INTO feature_external_links (id, feature_id, system, external_key, created_at) "
      "VALUES ($1, $2, 'jira', 'OLD-1', now() - interval '1 day')",
      Uuid::v4(), flag_);
  std::vector<std::pair<std::string, std::string>> same_instant;  // (id, key)
  {
    // now() stays fixed for a whole transaction, so creating all four links in one gives them the
    // same created_at and leaves the id to decide their order.
    auto tx = pool_->begin().value();
    for (const std::string key : {"TIE-1", "TIE-2", "TIE-3", "TIE-4"}) {
      auto row = db::create_link_in_tx(tx, link(flag_, key));
      ASSERT_TRUE(row) << row.error().debug();
      same_instant.emplace_back(row->id.to_string(), key);
    }
    ASSERT_TRUE(tx.commit());
  }
  const Uuid other_flag = add_feature(team_, "payments");
  created(link(other_flag, "ELSEWHERE-1"));

  // Pairs sort by id text first, so the expected keys follow the ids and not the order of
  // insertion.
  std::sort(same_instant.begin(), same_instant.end());
  std::vector<std::string> expected = {"OLD-1"};
  for (const auto& [id, key] : same_instant) expected.push_back(key);
  EXPECT_EQ(listed_keys(flag_), expected);
  // An unknown flag gives an empty list, not an error.
  EXPECT_EQ(listed_keys(Uuid::v4()), std::vector<std::string>{});
}

TEST_F(ExternalLinkStoreTest, DeleteTakesOnlyALinkOfTheNamedFlag) {
  const Uuid other_flag = add_feature(team_, "payments");
  const auto mine = created(link(flag_, "PROJ-1"));
  const auto theirs = created(link(other_flag, "PROJ-1"));

  // The other flag's link, an unknown link and an unknown flag delete nothing, in both forms.
  const std::vector<std::pair<Uuid, Uuid>> misses = {
      {flag_, theirs.id}, {flag_, Uuid::v4()}, {Uuid::v4(), mine.id}};
  // A miss is a successful result in both forms: false from the repository, no row from the
  // transaction form. The third pair names a link that exists, under a flag that does not.
  for (const auto& [feature, link_id] : misses) {
    auto deleted = links_.delete_link(feature, link_id);
    ASSERT_TRUE(deleted) << deleted.error().debug();
    EXPECT_FALSE(*deleted);
    // Rolled back at the end of each pass, so the count after the loop could not reveal a wrong
    // delete made here. The check for an empty result has to catch it.
    auto tx = pool_->begin().value();
    auto in_tx = db::delete_link_in_tx(tx, feature, link_id);
    ASSERT_TRUE(in_tx) << in_tx.error().debug();
    EXPECT_EQ(*in_tx, std::nullopt);
  }
  EXPECT_EQ(stored_links(), 2);

  auto deleted = links_.delete_link(flag_, mine.id);
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(listed_keys(flag_), std::vector<std::string>{});
  auto again = links_.delete_link(flag_, mine.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The other flag's link has the same system and key, so this shows that the delete went by link
  // and not by issue.
  EXPECT_EQ(listed_keys(other_flag), std::vector<std::string>{"PROJ-1"});
}

TEST_F(ExternalLinkStoreTest, DeleteInATransactionHandsBackTheRowAndGoesWithIt) {
  const Uuid creator = add_user("linker");
  const auto stored =
      created(link(flag_, "PROJ-1", "https://jira.example.com/browse/PROJ-1", creator));
  {
    auto tx = pool_->begin().value();
    // The deleted row comes back whole, including URL and creator, so a caller can still use its
    // values once it is gone.
    auto deleted = db::delete_link_in_tx(tx, flag_, stored.id);
    ASSERT_TRUE(deleted) << deleted.error().debug();
    EXPECT_EQ(*deleted, stored);
  }  // rolled back
  EXPECT_EQ(listed_keys(flag_), std::vector<std::string>{"PROJ-1"});

  auto tx = pool_->begin().value();
  auto deleted = db::delete_link_in_tx(tx, flag_, stored.id);
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_EQ(*deleted, stored);
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(stored_links(), 0);
}

TEST_F(ExternalLinkStoreTest, TeamAndKeyOfAFlagInBothForms) {
  const db::FeatureTeamAndKey expected{.team_id = team_, .key = "checkout"};
  auto pooled = links_.get_feature_team_and_key(flag_);
  ASSERT_TRUE(pooled) << pooled.error().debug();
  EXPECT_EQ(*pooled, expected);
  auto unknown = links_.get_feature_team_and_key(Uuid::v4());
  ASSERT_TRUE(unknown) << unknown.error().debug();
  EXPECT_EQ(*unknown, std::nullopt);

  // A flag created in the caller's transaction is seen there before it commits.
  auto tx = pool_->begin().value();
  const Uuid fresh = Uuid::v4();
  ASSERT_TRUE(
      tx.exec("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
              "VALUES ($1, 'fresh', 'Simple', $2, 'active')",
              fresh, team_));
  auto in_tx = db::get_feature_team_and_key_in_tx(tx, fresh);
  ASSERT_TRUE(in_tx) << in_tx.error().debug();
  EXPECT_EQ(*in_tx, (db::FeatureTeamAndKey{.team_id = team_, .key = "fresh"}));
  // Reads through the pool while the transaction is still open, so the uncommitted flag must not
  // be found.
  auto outside = links_.get_feature_team_and_key(fresh);
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, std::nullopt);
}

TEST_F(ExternalLinkStoreTest, DeletingTheFlagDeletesItsLinksAndDeletingTheCreatorKeepsThem) {
  const Uuid creator = add_user("linker");
  const Uuid kept_flag = add_feature(team_, "payments");
  created(link(flag_, "PROJ-1", std::nullopt, creator));
  const auto kept = created(link(kept_flag, "PROJ-1", std::nullopt, creator));

  // The user is deleted while both flags still exist, so a link lost at this step could only be
  // due to the creator.
  run("DELETE FROM users WHERE id = $1", creator);
  auto after_user = links_.list_feature_links(kept_flag);
  ASSERT_TRUE(after_user) << after_user.error().debug();
  ASSERT_EQ(after_user->size(), 1u);
  // Everything but the creator must be unchanged, so the expected row is the original with that
  // one field cleared.
  auto expected = kept;
  expected.created_by = std::nullopt;
  EXPECT_EQ(after_user->front(), expected);

  // Plain SQL with no repository call, so it is the schema that has to remove the links.
  run("DELETE FROM features WHERE id = $1", flag_);
  EXPECT_EQ(listed_keys(flag_), std::vector<std::string>{});
  // Counts in the link table itself, so rows left behind would show even if the listing did not
  // return them.
  EXPECT_EQ(count("SELECT count(*) FROM feature_external_links WHERE feature_id = $1", flag_), 0);
  auto gone = links_.get_feature_team_and_key(flag_);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  EXPECT_EQ(linked(team_, "PROJ-1"), std::vector<Uuid>{kept_flag});
}

TEST_F(ExternalLinkStoreTest, AnIssueFindsTheLinkedFlagsOfTheTeamByItsKeyAsStored) {
  const Uuid second_flag = add_feature(team_, "payments");
  const Uuid other_team = add_team("others");
  const Uuid foreign_flag = add_feature(other_team, "checkout");
  // PROJ-1 ends up on three flags in two teams, and the foreign flag shares the key checkout with
  // the first one. Only the team can keep them apart.
  created(link(flag_, "PROJ-1"));
  created(link(flag_, "PROJ-2"));
  created(link(second_flag, "PROJ-1"));
  created(link(second_flag, "proj-3"));
  created(link(foreign_flag, "PROJ-1"));

  struct Case {
    std::string name;
    Uuid team;
    std::string system;
    std::string key;
    std::vector<Uuid> expected;
  };
  // Keys and systems must match exactly. For example, proj-3 was stored in lower case, so proj-3
  // finds the second flag while PROJ-3 finds nothing; a lookup that changed case or trimmed spaces
  // would fail one of these rows.
  const std::vector<Case> cases = {
      {"both flags of the team, each once", team_, "jira", "PROJ-1", sorted({flag_, second_flag})},
      {"one flag", team_, "jira", "PROJ-2", {flag_}},
      {"the other team's flag only", other_team, "jira", "PROJ-1", {foreign_flag}},
      {"the key in another case", team_, "jira", "proj-1", {}},
      {"the key in its stored lower case", team_, "jira", "proj-3", {second_flag}},
      {"the stored key upper-cased", team_, "jira", "PROJ-3", {}},
      {"the key with spaces", team_, "jira", " PROJ-1", {}},
      {"the system in another case", team_, "Jira", "PROJ-1", {}},
      {"an unlinked issue", team_, "jira", "PROJ-99", {}},
      {"an unknown team", Uuid::v4(), "jira", "PROJ-1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linked(c.team, c.key, c.system), c.expected);
  }
}

TEST_F(ExternalLinkStoreTest, ABoxedCopyWorksOnTheSameStore) {
  auto copy = links_.clone_box();
  ASSERT_TRUE(copy);
  auto row = copy->create_link(link(flag_, "PROJ-1"));
  ASSERT_TRUE(row) << row.error().debug();
  // Reads through the original what the copy wrote, which shows that both work on the same data.
  EXPECT_EQ(listed_keys(flag_), std::vector<std::string>{"PROJ-1"});
  auto deleted = copy->delete_link(flag_, row->id);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
}

}  // namespace
}  // namespace quorvel::testing::external_link_test
