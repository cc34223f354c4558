// Dashboard figures of flags: the growth series with its UTC buckets and running totals, flag
// counts, rollout metrics, and the pending-approval and kill-switch overviews with their
// paging; then the classification support of the flag-kind judgment.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/flags/feature_analytics_records.hpp"
#include "database/flags/feature_listing.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_analytics_test {
namespace {

using db::Feature;

// Runs the store's dashboard and classification queries against a real database and compares the
// answers with figures worked out by hand. A test builds teams, flags and stages through the
// fixture's helpers, then overwrites by raw SQL the columns those helpers leave alone, such as
// creation, request and approval times, the kill switch or the source of a flag kind. It then
// calls `features_` and checks rows, order and totals. The second team shows whether a team filter
// holds and what an absent filter adds. Time literals are unwrapped without a check, so they must
// be valid RFC 3339.
Timestamp at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

// Keeps the order of the input, so comparing the result with a list of ids checks the sorting as
// well as the membership.
std::vector<Uuid> ids_of(const std::vector<Feature>& features) {
  std::vector<Uuid> ids;
  for (const auto& feature : features) ids.push_back(feature.id);
  return ids;
}

class FeatureAnalyticsTest : public testing::FeatureDatabaseTest {
 protected:
  // The flag is inserted first and its creation time overwritten afterwards, which lets a test
  // place flags exactly on bucket and window borders.
  Uuid add_created(const Uuid& team, const std::string& key, std::string_view created) {
    const Uuid id = add_feature(team, key);
    run("UPDATE features SET created_at = $1 WHERE id = $2", at(created), id);
    return id;
  }

  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
};

TEST_F(FeatureAnalyticsTest, GrowthSeriesBucketsInUtcWithRunningTotalsPerTeam) {
  // 2026-06-01 is a Monday.
  add_created(team_, "before", "2026-05-31T23:59:59Z");
  // Lies exactly on the window start and is counted, while "before", one second earlier, is not.
  // With a5 on the window end, this pins both borders as inclusive.
  add_created(team_, "a1", "2026-06-01T00:00:00Z");
  add_created(team_, "a2", "2026-06-01T23:59:59Z");
  add_created(team_, "a3", "2026-06-03T08:00:00Z");
  add_created(team_, "a4", "2026-06-03T09:00:00Z");
  add_created(team_, "a5", "2026-06-07T12:00:00Z");             // exactly the window end
  add_created(other_team_, "b1", "2026-06-03T10:00:00+02:00");  // 08:00 UTC

  const Timestamp start = at("2026-06-01T00:00:00Z");
  const Timestamp end = at("2026-06-07T12:00:00Z");
  auto days = features_.feature_growth_series(start, end, "day", team_).value();
  // Days without new flags yield no row: 1 June holds a1 and a2, 3 June a3 and a4, 7 June a5.
  // Index 1 is therefore 3 June, not 2 June.
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].time_bucket, at("2026-06-01T00:00:00Z"));
  EXPECT_EQ(days[0].feature_count, 2);
  // The running total starts at zero within the window, so "before" does not raise it: 2, then 2 +
  // 2 = 4, then 4 + 1 = 5.
  EXPECT_EQ(days[0].cumulative_count, 2);
  EXPECT_EQ(days[0].team_name, "payments");
  EXPECT_EQ(days[1].time_bucket, at("2026-06-03T00:00:00Z"));
  EXPECT_EQ(days[1].cumulative_count, 4);
  EXPECT_EQ(days[2].cumulative_count, 5);

  // A Monday and a Sunday fall into one week starting on that Monday.
  auto weeks = features_.feature_growth_series(start, end, "week", std::nullopt).value();
  ASSERT_EQ(weeks.size(), 2u);
  // Without a team filter the same week comes back once per team, ordered by team id. Which team
  // gets the smaller id is not fixed here, so the index follows from comparing the two ids.
  const bool team_first = team_ < other_team_;
  const auto& payments = weeks[team_first ? 0 : 1];
  EXPECT_EQ(payments.team_id, team_);
  EXPECT_EQ(payments.time_bucket, at("2026-06-01T00:00:00Z"));
  EXPECT_EQ(payments.feature_count, 5);
  EXPECT_EQ(weeks[team_first ? 1 : 0].feature_count, 1);

  // A window whose end lies before its start is an empty success, not an error.
  EXPECT_TRUE(features_.feature_growth_series(end, start, "day", team_).value().empty());
  // Interval names must match exactly, including case. The refusal arrives as a DatabaseError with
  // its text in the failure's message, unlike the paging refusals, which are InvalidInput.
  for (const char* interval : {"Day", "hour", ""}) {
    auto refused = features_.feature_growth_series(start, end, interval, team_);
    ASSERT_FALSE(refused) << interval;
    EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(refused.error().database_failure().message,
              "Invalid interval. Must be 'day', 'week', or 'month'");
  }
}

TEST_F(FeatureAnalyticsTest, CountsAndRolloutMetrics) {
  add_feature(team_, "archived", "archived");
  const Uuid flag = add_feature(team_, "checkout");
  add_feature(other_team_, "ranking");
  // Flags in the "archived" lifecycle stage count too: "archived" and "checkout" make 2, and
  // "ranking" of the other team makes 3.
  EXPECT_EQ(features_.count_features(team_).value(), 2);
  EXPECT_EQ(features_.count_features(std::nullopt).value(), 3);

  // Must run before the first stage is added: a team with flags but no stages gets the default
  // metrics, not an error.
  auto quiet = features_.rollout_metrics(team_).value();
  EXPECT_EQ(quiet, db::RolloutMetrics{});

  const Uuid staging = add_environment(team_, "Staging");
  const Uuid production = add_environment(team_, "Production");
  const Uuid canary = add_environment(team_, "Canary");
  const Uuid qa = add_environment(team_, "QA");
  // A second flag is needed so that two requests can wait in Staging and give an average to check.
  const Uuid second = add_feature(team_, "search");
  // Waiting 2 and 4 hours in Staging, 1 hour in Production.
  run("UPDATE features_pipeline_stages SET requested_time = now() - interval '2 hours' WHERE id = "
      "$1",
      add_stage(flag, staging, 0, "DEPLOYMENT_REQUESTED"));
  run("UPDATE features_pipeline_stages SET requested_time = now() - interval '4 hours' WHERE id = "
      "$1",
      add_stage(second, staging, 0, "DEPLOYMENT_REQUESTED"));
  run("UPDATE features_pipeline_stages SET requested_time = now() - interval '1 hour' WHERE id = "
      "$1",
      add_stage(flag, production, 1, "DEPLOYMENT_REQUESTED"));
  add_stage(flag, canary, 2, "ROLLBACK_REQUESTED");
  // Deployed this week and in the week before (weeks start on Monday, UTC).
  run("UPDATE features_pipeline_stages SET approved_time = date_trunc('week', now(), 'UTC') "
      "+ interval '1 minute' WHERE id = $1",
      add_stage(second, production, 1, "DEPLOYED", true));
  // Five days before Monday 00:00 UTC is the Wednesday of the previous week, so this approval
  // falls into last week on whatever day the test runs.
  run("UPDATE features_pipeline_stages SET approved_time = date_trunc('week', now(), 'UTC') "
      "- interval '5 days' WHERE id = $1",
      add_stage(second, canary, 2, "DEPLOYED", true));
  add_stage(second, qa, 3, "DEPLOYMENT_REJECTED");

  auto metrics = features_.rollout_metrics(team_).value();
  EXPECT_EQ(metrics.deployed, 2);
  EXPECT_EQ(metrics.rejected, 1);
  EXPECT_EQ(metrics.this_week, 1);
  EXPECT_EQ(metrics.last_week, 1);
  EXPECT_EQ(metrics.pending, 3);  // rollback requests are not counted
  // Staging has the longest average wait, (2 + 4) / 2 = 3 hours against 1 hour in Production. It
  // also has more waiting requests, 2 against 1, so this data does not tell which of the two picks
  // the name.
  EXPECT_EQ(metrics.environment_name, "Staging");
  EXPECT_EQ(metrics.avg_wait_hours, 3.0);
  EXPECT_EQ(features_.rollout_metrics(other_team_).value(), db::RolloutMetrics{});
  // Dropping the filter still gives 3, because the other team has a flag but no stages.
  EXPECT_EQ(features_.rollout_metrics(std::nullopt).value().pending, 3);
}

TEST_F(FeatureAnalyticsTest, PendingApprovalOverviewListsEachFlagOnceInIdOrder) {
  const Uuid env_a = add_environment(team_, "A");
  const Uuid env_b = add_environment(team_, "B");
  std::vector<Uuid> pending;
  for (int i = 0; i < 12; ++i) {
    const Uuid flag = add_feature(team_, "flag-" + std::to_string(i));
    add_stage(flag, env_a, 0, "DEPLOYMENT_REQUESTED");
    // Gives every flag in this loop a second pending stage. A listing by stage would return 24
    // rows; the expected list and total of 12 hold only if a flag is named once.
    add_stage(flag, env_b, 1, "ROLLBACK_REQUESTED");
    pending.push_back(flag);
  }
  add_stage(add_feature(team_, "deployed"), env_a, 0, "DEPLOYED", true);
  // The expected order comes from comparing Uuid values in C++, which has to agree with the order
  // the query returns.
  std::sort(pending.begin(), pending.end());

  auto all = features_.list_pending_approval_features(team_, std::nullopt, std::nullopt).value();
  EXPECT_EQ(ids_of(all.features), pending);
  EXPECT_EQ(all.total, 12);
  // Page numbers start at 1: page 2 with 10 per page skips (2 - 1) * 10 = 10 flags and leaves the
  // last 2. The total still counts all 12.
  auto second = features_.list_pending_approval_features(team_, 2, 10).value();
  EXPECT_EQ(ids_of(second.features), std::vector<Uuid>(pending.begin() + 10, pending.end()));
  EXPECT_EQ(second.total, 12);
  // The paged variant takes an offset instead of a page number. An offset past the end gives no
  // flags but keeps the total.
  auto past = features_.list_pending_approval_features_paged(team_, 50, 10).value();
  EXPECT_TRUE(past.features.empty());
  EXPECT_EQ(past.total, 12);
  EXPECT_EQ(features_.list_pending_approval_features_paged(other_team_, 0, 10).value().total, 0);
}

TEST_F(FeatureAnalyticsTest, KillSwitchOverviewListsEngagedFlagsWithOrWithoutStages) {
  const Uuid bare = add_feature(team_, "bare");
  const Uuid staged = add_feature(team_, "staged");
  // Two stages would list this flag twice if the query returned a row per stage, while "bare" has
  // none and would be lost if a stage were required.
  add_stage(staged, add_environment(team_, "A"), 0);
  add_stage(staged, add_environment(team_, "B"), 1);
  add_feature(team_, "served");
  // An engaged kill switch is stored as kill_switch_enabled = false. "served" is not updated and
  // must stay out of the overview.
  run("UPDATE features SET kill_switch_enabled = false, active = false WHERE id = ANY($1::uuid[])",
      std::vector<Uuid>{bare, staged});
  std::vector<Uuid> expected{bare, staged};
  std::sort(expected.begin(), expected.end());

  auto page = features_.list_active_kill_switches_paged(team_, 0, 10).value();
  EXPECT_EQ(ids_of(page.features), expected);
  EXPECT_EQ(page.total, 2);
  // Page 1 with one entry gives the smaller id, while the total of 2 is counted before paging.
  auto first = features_.list_active_kill_switches(std::nullopt, 1, 1).value();
  EXPECT_EQ(ids_of(first.features), std::vector<Uuid>{expected[0]});
  EXPECT_EQ(first.total, 2);
}

TEST_F(FeatureAnalyticsTest, OverviewPagingThatWouldReachTheDatabaseIsRefused) {
  // The ASSERT inside the lambda leaves just the lambda, so the remaining cases still run when one
  // of them is not refused.
  const auto expect_refused = [](const auto& outcome, std::string_view message) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(outcome.error().text(), message);
  };
  expect_refused(features_.list_pending_approval_features(team_, 0, 10),
                 "Page number must be at least 1");
  expect_refused(features_.list_active_kill_switches(team_, 1, -1), "Limit must not be negative");
  expect_refused(features_.list_active_kill_switches_paged(team_, -1, 10),
                 "Offset must not be negative");
  expect_refused(features_.list_pending_approval_features_paged(team_, 0, -1),
                 "Limit must not be negative");
  // A page number alone means no paging.
  EXPECT_TRUE(features_.list_pending_approval_features(team_, 0, std::nullopt));
}

// --- Classification support ------------------------------------------------------------------

TEST_F(FeatureAnalyticsTest, UnclassifiedFlagsPageByCreationTimeThenId) {
  const Uuid first = add_created(team_, "first", "2026-01-01T00:00:00Z");
  // Shares its creation time with "third", so the id has to decide between the two.
  const Uuid second = add_created(team_, "second", "2026-01-02T00:00:00Z");
  const Uuid third = add_created(team_, "third", "2026-01-02T00:00:00Z");
  const Uuid fourth = add_created(team_, "fourth", "2026-01-03T00:00:00Z");
  // Never listed: archived, kind chosen by a user, kind left empty by a user.
  run("UPDATE features SET archived_at = now() WHERE id = $1", add_feature(team_, "archived"));
  // A flag that already has a kind is left out even if a judgment set it, so finished flags are
  // not judged again.
  run("UPDATE features SET flag_kind = 'ops', flag_kind_source = 'ai' WHERE id = $1",
      add_feature(team_, "classified"));
  run("UPDATE features SET flag_kind_source = 'user' WHERE id = $1", add_feature(team_, "user"));
  // An earlier judgment that found no kind may be asked again.
  run("UPDATE features SET flag_kind_source = 'ai' WHERE id = $1", fourth);

  // The pair returned by std::minmax holds references. They refer to second and third, which live
  // to the end of the test, so the bound names stay valid.
  const auto [same_first, same_second] = std::minmax(second, third);
  auto page = features_.list_unclassified_features(team_, std::nullopt, 2).value();
  EXPECT_EQ(ids_of(page), (std::vector<Uuid>{first, same_first}));
  // The first page ends between two flags created at the same instant. A cursor with the time
  // alone would skip the second of them or repeat the first, so it carries the id as well.
  const db::UnclassifiedCursor cursor{page[1].created_at, page[1].id};
  page = features_.list_unclassified_features(team_, cursor, 2).value();
  EXPECT_EQ(ids_of(page), (std::vector<Uuid>{same_second, fourth}));
  page = features_
             .list_unclassified_features(team_,
                                         db::UnclassifiedCursor{page[1].created_at, page[1].id}, 2)
             .value();
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(features_.list_unclassified_features(team_, std::nullopt, 0).value().empty());
}

TEST_F(FeatureAnalyticsTest, JudgmentsNeverOverrideAUsersChoice) {
  const Uuid by_user = add_feature(team_, "by-user");
  const Uuid by_ai = add_feature(team_, "by-ai");
  run("UPDATE features SET flag_kind = 'ops', flag_kind_source = 'user' WHERE id = $1", by_user);
  run("UPDATE features SET flag_kind = 'ops', flag_kind_source = 'ai', flag_kind_confidence = 0.2 "
      "WHERE id = $1",
      by_ai);
  // A protected flag is reported as a successful call with the value false, and its stored kind
  // and source stay as they were.
  EXPECT_FALSE(features_.set_ai_flag_kind(by_user, db::FlagKind::Release, 0.9f).value());
  EXPECT_EQ(
      scalar("SELECT flag_kind || '/' || flag_kind_source FROM features WHERE id = $1", by_user),
      "ops/user");
  EXPECT_TRUE(features_.set_ai_flag_kind(by_ai, db::FlagKind::Experiment, 0.75f).value());
  auto flag = features_.get_feature(by_ai).value();
  EXPECT_EQ(flag.flag_kind, db::FlagKind::Experiment);
  EXPECT_EQ(flag.flag_kind_source, db::FlagKindSource::Ai);
  // 0.75 has an exact binary representation, so comparing floats for equality is sound here.
  EXPECT_EQ(flag.flag_kind_confidence, 0.75f);
  // An unknown id also answers false, so callers cannot tell it from a flag whose kind a user
  // chose.
  EXPECT_FALSE(features_.set_ai_flag_kind(Uuid::v4(), db::FlagKind::Ops, 0.5f).value());
}

TEST_F(FeatureAnalyticsTest, PopularTagsAndOwners) {
  // The tags are passed as the text of a PostgreSQL array and cast in the statement, so an entry
  // such as "{beta,web}" must be a valid array literal.
  const auto add = [&](const std::string& key, std::string_view tags,
                       std::optional<std::string> owner, bool archived = false) {
    run("UPDATE features SET tags = $1::text[], owner = $2, archived_at = $3 WHERE id = $4",
        std::string(tags), owner, archived ? std::optional<Timestamp>(now()) : std::nullopt,
        add_feature(team_, key));
  };
  add("a", "{beta,web}", " alice");
  add("b", "{beta,api}", "alice ");
  add("c", "{zeta}", "bob");
  // Being archived, this flag must add nothing. If it counted, "zeta" would reach 2 and move ahead
  // of "api" and "web", and "old" would appear.
  add("d", "{beta,zeta,old}", "Alice", true);
  add("e", "{}", "   ");
  add("f", "{}", std::nullopt);

  // "beta" is used twice and comes first; the others are used once and follow alphabetically.
  EXPECT_EQ(features_.list_popular_tags(team_, {}, 10).value(),
            (std::vector<std::string>{"beta", "api", "web", "zeta"}));
  // Exclusion is case-sensitive, so "API" does not remove "api". The limit applies after the
  // exclusion: api, web and zeta remain, and the first two are returned.
  EXPECT_EQ(features_.list_popular_tags(team_, {"beta", "API"}, 2).value(),
            (std::vector<std::string>{"api", "web"}));
  // Owners are trimmed before counting, so " alice" and "alice " add up to 2 and precede "bob"
  // with 1. Blank and null owners are left out.
  EXPECT_EQ(features_.list_popular_owners(team_, 10).value(),
            (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(features_.list_popular_owners(other_team_, 10).value().empty());
}

}  // namespace
}  // namespace quorvel::feature_analytics_test
