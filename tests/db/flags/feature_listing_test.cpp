// Listing a team's flags: each filter against rows that should and should not match, paging
// with its total (from the window column and from the count statement), the search order, and
// the refusal of offsets and page numbers that would reach the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/flags/feature_listing.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_listing_test {
namespace {

using db::Feature;
using db::FeatureFilter;
using db::FeaturePage;

// Keeps the order of the rows, so a comparison with a key list checks the order of a listing as
// well as its members.
std::vector<std::string> keys_of(const std::vector<Feature>& features) {
  std::vector<std::string> keys;
  for (const auto& feature : features) keys.push_back(feature.key);
  return keys;
}

// The base fixture supplies the database, `features_` and the `add_*` helpers. Most expectations
// below are exact key lists, so a row that leaks in from another team or slips past a filter fails
// the test.
class FeatureListingTest : public testing::FeatureDatabaseTest {
 protected:
  // Runs one filter over the first 100 rows of `team_`. The check of the total against the number
  // of rows holds only while a test adds no more than 100 matching flags, because beyond that the
  // page is cut and the total is not.
  std::vector<std::string> listed(FeatureFilter filter) {
    auto features = features_.list_team_features_filtered_page(team_, filter, 0, 100);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns one. A failed listing comes back as an empty list, but the failure is
    // already recorded, so a caller that expects an empty list cannot hide it.
    EXPECT_TRUE(features) << features.error().debug();
    if (!features) return {};
    // A page statement gives the total of the window column; the count statement must agree.
    EXPECT_EQ(features->total, static_cast<std::int64_t>(features->features.size()));
    return keys_of(features->features);
  }

  // The assignments are pasted into the statement, since column names and expressions such as
  // `now() - interval '1 day'` cannot be bound as parameters. Pass only literals written in the
  // test; the flag's id is the one bound value.
  void set(const Uuid& flag, std::string_view assignments) {
    run("UPDATE features SET " + std::string(assignments) + " WHERE id = $1", flag);
  }

  // Member initializers run while the fixture object is constructed, before any `SetUp`, so the
  // base class must already be able to write rows when its constructor ends.
  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
};

// In a LIKE pattern `_` stands for any one character and `%` for any run of them. The keys are
// chosen so that a filter text used as a raw pattern would list too much.
TEST_F(FeatureListingTest, SearchAndOwnerMatchTheirTextLiterallyIgnoringCase) {
  const Uuid underscore = add_feature(team_, "a_b");
  add_feature(team_, "axb");
  const Uuid percent = add_feature(team_, "100%-rollout");
  // Contains A, one character, B: a raw case-insensitive pattern `a_b` would match it inside the
  // key, just as it would match "axb".
  add_feature(team_, "XAYB");
  // Same key in the other team: without the team condition "a_b" would be listed twice.
  add_feature(other_team_, "a_b");
  set(underscore, "owner = 'Team_Payments'");
  set(percent, "owner = 'team-payments'");

  EXPECT_EQ(listed({.search = "a_b"}), std::vector<std::string>{"a_b"});
  EXPECT_EQ(listed({.search = "A_B"}), std::vector<std::string>{"a_b"});
  // As a raw pattern this would list all four flags of the team.
  EXPECT_EQ(listed({.search = "%"}), std::vector<std::string>{"100%-rollout"});
  // The text is a single backslash, the default escape character of LIKE. No key holds one, so the
  // answer is an empty list and not an error.
  EXPECT_EQ(listed({.search = "\\"}), std::vector<std::string>{});
  // An empty search text sets no condition, unlike the empty owner text below, which still demands
  // an owner.
  EXPECT_EQ(listed({.search = ""}).size(), 4u);
  // Matches inside 'Team_Payments' whatever the letter case. 'team-payments' has a hyphen at that
  // place and stays out because the underscore is literal.
  EXPECT_EQ(listed({.owner = "m_p"}), std::vector<std::string>{"a_b"});
  // An empty owner text lists every flag that has an owner.
  EXPECT_EQ(listed({.owner = ""}), (std::vector<std::string>{"100%-rollout", "a_b"}));
}

// Tags compare with their letter case, unlike search and owner: 'BETA' is not found by "beta" or
// "Beta". One common tag is enough, so "lower" matches although it also carries 'x'.
TEST_F(FeatureListingTest, TagsMatchAnyListedTagExactly) {
  set(add_feature(team_, "lower"), "tags = ARRAY['beta', 'x']");
  set(add_feature(team_, "upper"), "tags = ARRAY['Beta']");
  set(add_feature(team_, "other"), "tags = ARRAY['BETA']");
  add_feature(team_, "none");
  // Splits at the commas into " beta ", " ", "Beta" and an empty piece; trimming leaves "beta" and
  // "Beta", and the blank pieces are dropped.
  EXPECT_EQ(listed({.tags = " beta , ,Beta,"}), (std::vector<std::string>{"lower", "upper"}));
  // Nothing left after trimming: no condition at all.
  EXPECT_EQ(listed({.tags = ", ,"}).size(), 4u);
}

TEST_F(FeatureListingTest, DependencyStatusWordsAndAnUnknownWord) {
  const Uuid a = add_feature(team_, "a");
  const Uuid b = add_feature(team_, "b");
  add_feature(team_, "c");
  // One edge gives each word its own flag: "a" depends on "b", and "c" is at neither end.
  add_dependency(a, b);
  EXPECT_EQ(listed({.dependency_status = "has_dependencies"}), std::vector<std::string>{"a"});
  // Lists the flag that others depend on, the target of the edge, and not the flag that is waiting
  // for another.
  EXPECT_EQ(listed({.dependency_status = "blocked_by_dependencies"}),
            std::vector<std::string>{"b"});
  EXPECT_EQ(listed({.dependency_status = "independent"}), std::vector<std::string>{"c"});
  // The words are compared with their letter case. An unknown word is not refused but sets no
  // condition, so all three flags are listed.
  EXPECT_EQ(listed({.dependency_status = "INDEPENDENT"}).size(), 3u);

  // The page carries each flag's edges.
  auto page = features_.list_team_features_filtered_page(team_, {.search = "a"}, 0, 10).value();
  // ASSERT, because the lines below index into the lists and would read past the end of an empty
  // one.
  ASSERT_EQ(page.features.size(), 1u);
  ASSERT_EQ(page.features[0].dependencies.size(), 1u);
  EXPECT_EQ(page.features[0].dependencies[0].depends_on_id, b);
}

TEST_F(FeatureListingTest, StaleFlags) {
  // Adds a flag and then overwrites its columns, so each case states only what differs from a
  // freshly added flag.
  const auto add = [&](const std::string& key, std::string_view assignments) {
    set(add_feature(team_, key), assignments);
  };
  // Long-lived kinds are stale only once expired.
  add("ops-old", "flag_kind = 'ops', created_at = now() - interval '1 year'");
  // Differs from "ops-old" in its expiry, which passed a day ago; that alone moves it to the stale
  // side.
  add("ops-expired", "flag_kind = 'ops', expires_at = now() - interval '1 day'");
  // In use and evaluated recently: fresh; unevaluated for 31 days: stale; a draft never is.
  add("recent",
      "created_at = now() - interval '40 days', last_evaluated_at = now() - "
      "interval '10 days', evaluation_count_90d = 5");
  // Same age and evaluation count as "recent"; only the last evaluation differs, 31 days ago
  // against 10. A count above zero therefore does not keep a flag fresh.
  add("unused",
      "created_at = now() - interval '40 days', last_evaluated_at = now() - "
      "interval '31 days', evaluation_count_90d = 5");
  add("draft", "lifecycle_stage = 'draft', created_at = now() - interval '1 year'");
  // Evaluated just now and still stale: it differs from the fresh "recent" in being switched off
  // and in its age of 100 days.
  add("off",
      "created_at = now() - interval '100 days', last_evaluated_at = now(), "
      "evaluation_count_90d = 5, active = false");
  EXPECT_EQ(listed({.stale = true}), (std::vector<std::string>{"off", "ops-expired", "unused"}));
  // The two answers split the six flags with none missing and none listed twice, so `false` means
  // "not stale" and is not the same as leaving the filter out.
  EXPECT_EQ(listed({.stale = false}), (std::vector<std::string>{"draft", "ops-old", "recent"}));
  EXPECT_EQ(listed({.expired = true}), std::vector<std::string>{"ops-expired"});
  // Flags without an expiry date count as not expired: five of the six, all but "ops-expired".
  EXPECT_EQ(listed({.expired = false}).size(), 5u);
}

TEST_F(FeatureListingTest, ArchivedFlagsAndLifecycle) {
  add_feature(team_, "live");
  add_feature(team_, "gone", "archived");
  EXPECT_EQ(listed({}), std::vector<std::string>{"live"});
  EXPECT_EQ(listed({.include_archived = true}), (std::vector<std::string>{"gone", "live"}));
  // Naming the archived stage is enough to list archived flags; `include_archived` need not be set
  // as well.
  EXPECT_EQ(listed({.lifecycle_stage = "archived"}), std::vector<std::string>{"gone"});
  // The unfiltered listing includes archived flags, while the filtered one below leaves them out
  // by default. Callers that move from one to the other get a different set.
  EXPECT_EQ(keys_of(features_.list_team_features(team_, std::nullopt, std::nullopt).value()),
            (std::vector<std::string>{"gone", "live"}));
  EXPECT_EQ(keys_of(features_.list_team_features_filtered(team_, {}).value()),
            std::vector<std::string>{"live"});
  // The search ignores case here too, and the type condition passes because `add_feature` makes a
  // Simple flag unless told otherwise.
  EXPECT_EQ(keys_of(features_.list_team_features(team_, "LIV", db::FeatureType::Simple).value()),
            std::vector<std::string>{"live"});
  EXPECT_TRUE(features_.list_team_features(team_, std::nullopt, db::FeatureType::Contextual)
                  .value()
                  .empty());
}

TEST_F(FeatureListingTest, KindApprovalExternalKeyAndCodeReferences) {
  const Uuid release = add_feature(team_, "release");
  const Uuid unclassified = add_feature(team_, "unclassified");
  const Uuid linked = add_feature(team_, "linked");
  set(release, "flag_kind = 'release'");
  set(linked, "flag_kind = 'ops'");
  EXPECT_EQ(listed({.flag_kind = db::FlagKindFilter{db::FlagKind::Release}}),
            std::vector<std::string>{"release"});
  // An empty `FlagKindFilter` asks for flags that have no kind. Leaving the field unset puts no
  // condition on the kind, so the two must not be merged.
  EXPECT_EQ(listed({.flag_kind = db::FlagKindFilter{}}), std::vector<std::string>{"unclassified"});

  const Uuid user = add_user("requester");
  const Uuid policy = Uuid::v4();
  // The request below carries this policy's id, so the policy is inserted first.
  run("INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids) "
      "VALUES ($1, $2, 'p', 'all', '{}')",
      policy, team_);
  run("INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
      "requested_by, status) VALUES ($1, $2, 'stage', '{}', $3, 'pending')",
      policy, unclassified, user);
  EXPECT_EQ(listed({.approval_status = "pending"}), std::vector<std::string>{"unclassified"});
  EXPECT_TRUE(listed({.approval_status = "approved"}).empty());

  run("INSERT INTO feature_external_links (feature_id, system, external_key) "
      "VALUES ($1, 'jira', 'PAY-12')",
      linked);
  EXPECT_EQ(listed({.external_key = "PAY-12"}), std::vector<std::string>{"linked"});
  // External keys compare exactly, letter case included.
  EXPECT_TRUE(listed({.external_key = "pay-12"}).empty());

  // Referenced on the default branch counts; only on another branch does not.
  const Uuid repository = Uuid::v4();
  // The default branch is recorded by name; a row in `code_ref_branches` counts as the default
  // when its name is the same, here 'main'.
  run("INSERT INTO code_ref_repositories (id, team_id, name, default_branch) "
      "VALUES ($1, $2, 'app', 'main')",
      repository, team_);
  const auto add_branch = [&](const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanner_version) "
        "VALUES ($1, $2, $3, 'abc', '1')",
        id, repository, name);
    return id;
  };
  const auto add_reference = [&](const Uuid& branch, const Uuid& flag, const std::string& key) {
    run("INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "VALUES ($1, $2, $3, 'a.ts', 1, 'literal')",
        branch, flag, key);
  };
  add_reference(add_branch("main"), release, "release");
  add_reference(add_branch("topic"), linked, "linked");
  EXPECT_EQ(listed({.code_refs = true}), std::vector<std::string>{"release"});
  // "linked" is here despite its reference on "topic", next to "unclassified", which has no
  // reference at all.
  EXPECT_EQ(listed({.code_refs = false}), (std::vector<std::string>{"linked", "unclassified"}));
}

TEST_F(FeatureListingTest, PagesCarryTheTotalWhateverThePaging) {
  for (const char* key : {"a", "b", "c", "d", "e"}) add_feature(team_, key);
  // Would raise every total below from 5 to 6 if the count forgot the team.
  add_feature(other_team_, "z");

  const auto page = [&](std::int64_t offset, std::int64_t limit) {
    return features_.list_team_features_with_offset(team_, std::nullopt, std::nullopt, offset,
                                                    limit);
  };
  FeaturePage inside = page(1, 2).value();
  // Offset 1 skips "a" and limit 2 takes the next two keys in order.
  EXPECT_EQ(keys_of(inside.features), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(inside.total, 5);
  // Offset 9 lies behind the five flags, so no row comes back to carry the window column; the
  // total of 5 has to come from the count statement.
  FeaturePage past_the_end = page(9, 2).value();
  EXPECT_TRUE(past_the_end.features.empty());
  EXPECT_EQ(past_the_end.total, 5);
  // A limit of 0 also returns no row, and still has to answer the full total.
  FeaturePage no_limit = page(0, 0).value();
  EXPECT_TRUE(no_limit.features.empty());
  EXPECT_EQ(no_limit.total, 5);
  FeaturePage nothing_matches =
      features_.list_team_features_with_offset(team_, "nomatch", std::nullopt, 0, 5).value();
  EXPECT_TRUE(nothing_matches.features.empty());
  EXPECT_EQ(nothing_matches.total, 0);

  const auto numbered = [&](std::int32_t number, std::int32_t size) {
    return features_.list_team_features_by_page(team_, std::nullopt, std::nullopt, number, size);
  };
  EXPECT_EQ(keys_of(numbered(1, 2).value().features), (std::vector<std::string>{"a", "b"}));
  // Page 3 of size 2 starts at offset (3 - 1) * 2 = 4, which leaves only "e": a short last page is
  // no error.
  EXPECT_EQ(keys_of(numbered(3, 2).value().features), std::vector<std::string>{"e"});
  EXPECT_EQ(numbered(3, 2).value().total, 5);
}

TEST_F(FeatureListingTest, PageNumbersBelowOneAndNegativeOffsetsAreRefused) {
  add_feature(team_, "a");
  // The ASSERT leaves only this lambda, so the remaining cases still run after a failure. It must
  // come first, because `error()` is meaningful only for a refused outcome.
  const auto expect_refused = [](const auto& outcome, std::string_view message) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(outcome.error().text(), message);
  };
  expect_refused(features_.list_team_features_by_page(team_, std::nullopt, std::nullopt, 0, 20),
                 "Page number must be at least 1");
  expect_refused(features_.list_team_features_by_page(team_, std::nullopt, std::nullopt, -3, 20),
                 "Page number must be at least 1");
  expect_refused(
      features_.list_team_features_with_offset(team_, std::nullopt, std::nullopt, -1, 20),
      "Offset must not be negative");
  // The offset is checked even when the limit is 0 and no row would be returned.
  expect_refused(features_.list_team_features_filtered_page(team_, {}, -1, 0),
                 "Offset must not be negative");
}

TEST_F(FeatureListingTest, SearchPageOrdersByRecentEvaluationsAndLeavesArchivedFlagsOut) {
  set(add_feature(team_, "b-busy"), "evaluation_count_30d = 500");
  set(add_feature(team_, "c-quiet"), "evaluation_count_30d = 20");
  set(add_feature(team_, "a-quiet"), "evaluation_count_30d = 20");
  set(add_feature(team_, "archived-busy", "archived"), "evaluation_count_30d = 900");

  // The search page ignores `include_archived`: "archived-busy" with its 900 evaluations would
  // otherwise come first and make the total 4.
  auto page = features_.search_team_features_page(team_, {.include_archived = true}, 10).value();
  // Most evaluations in 30 days first; the two flags with 20 are ordered by key.
  EXPECT_EQ(keys_of(page.features), (std::vector<std::string>{"b-busy", "a-quiet", "c-quiet"}));
  EXPECT_EQ(page.total, 3);
  auto first = features_.search_team_features_page(team_, {}, 1).value();
  EXPECT_EQ(keys_of(first.features), std::vector<std::string>{"b-busy"});
  EXPECT_EQ(first.total, 3);
  // Only an explicit archived stage brings archived flags into the search page.
  auto archived = features_.search_team_features_page(team_, {.lifecycle_stage = "archived"}, 5);
  EXPECT_EQ(keys_of(archived.value().features), std::vector<std::string>{"archived-busy"});
}

}  // namespace
}  // namespace quorvel::feature_listing_test
