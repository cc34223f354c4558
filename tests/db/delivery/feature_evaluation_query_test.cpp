// Reading stored evaluations back: the filtered list and count, rate series in N-minute slots of
// each hour, the summary with its most evaluated flag and the per-flag statistics, with their
// team, environment (text or canonical reference), client and window conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "db/feature_evaluation_fixture.hpp"
#include "logic/delivery/feature_evaluation.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_evaluation_query_test {
namespace {

using namespace std::chrono;
using db::EvaluationFilter;
using db::EvaluationRateBucket;
using db::EvaluationScope;
using db::FeatureEvaluationStats;
using testing::reported_evaluation;

// The fixed instant sits exactly on an hour, which the rate series rely on: slots restart each
// hour, so bucket(0, ...) is a slot start for every width tried below. Moving it off the hour
// would shift the expected buckets.
const Timestamp kNoon = Timestamp(sys_days(year(2026) / 3 / 10)) + hours(12);

// Takes negative offsets and ones past the hour too: -60 is 11:00, 61 is 13:01 and so in the next
// hour's slots.
Timestamp noon_plus(int minutes_after) { return kNoon + minutes(minutes_after); }

// The cast to unsigned char is needed because std::toupper is undefined for a negative value other
// than EOF, which a plain char may hold.
std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Six evaluations around noon (minutes after 12:00 in brackets):
//   e1 checkout "production"          client A  user u1           [0]
//   e2 checkout <PROD UUID UPPERCASE> client A  user u2  prior    [7]
//   e3 search   <staging uuid>        client A  user u1  failed   [16]
//   e4 checkout "production"          client B  user u3           [59]   (team B's environment)
//   e5 search   "orphan"              gone      no user           [61]   (no reference)
//   e6 checkout "production"          client A  user u1  prior    [30]
class FeatureEvaluationQueryTest : public testing::FeatureEvaluationDatabaseTest {
 protected:
  // Inserted out of time order on purpose of the listing check: e6 (12:30) goes in after e5
  // (13:01), so a list in order of insertion would differ from the expected newest first. Adding
  // or moving an evaluation here changes the expected figures of each test in this file.
  void SetUp() override {
    // An id with no client row behind it. With the text "orphan", which is no UUID, e5 has neither
    // an environment nor a client to take a reference from, so it belongs to no team.
    const Uuid gone_client = Uuid::v4();
    add("e1", reported_evaluation("checkout", "production", client_a_, noon_plus(0), "u1"));
    auto e2 = reported_evaluation("checkout", production_upper_, client_a_, noon_plus(7), "u2");
    e2.prior_assignment = true;
    add("e2", e2);
    auto e3 = reported_evaluation("search", staging_.to_string(), client_a_, noon_plus(16), "u1");
    e3.evaluation_success = false;
    add("e3", e3);
    add("e4", reported_evaluation("checkout", "production", client_b_, noon_plus(59), "u3"));
    add("e5", reported_evaluation("search", "orphan", gone_client, noon_plus(61)));
    auto e6 = reported_evaluation("checkout", "production", client_a_, noon_plus(30), "u1");
    e6.prior_assignment = true;
    add("e6", e6);
  }

  // A failed ASSERT returns from this helper alone, so SetUp goes on to its next evaluation;
  // googletest then skips the test body because SetUp had a fatal failure.
  void add(const std::string& label, const db::NewFeatureEvaluation& evaluation) {
    auto stored = store_.insert_evaluation(evaluation);
    ASSERT_TRUE(stored) << stored.error().debug();
    labels_[stored->id] = label;
  }

  // Looking up with operator[] gives an unknown id an empty label instead of throwing, so a record
  // the fixture did not add shows up as "" in the comparison and fails it. It also keeps this
  // method from being const.
  std::vector<std::string> labels_of(const std::vector<db::FeatureEvaluationRecord>& records) {
    std::vector<std::string> labels;
    for (const auto& record : records) labels.push_back(labels_[record.id]);
    return labels;
  }

  // These initializers run in the order of declaration, before SetUp: environments need their
  // team's id, clients need both, and the upper-case text needs production_. Keep that order when
  // adding fields.
  Uuid team_a_ = add_team("payments");
  Uuid team_b_ = add_team("search");
  Uuid production_ = add_environment(team_a_, "production");
  Uuid staging_ = add_environment(team_a_, "staging");
  // Shares its name with team A's environment, so a filter by the text "production" finds
  // evaluations of both teams, while one by UUID keeps them apart.
  Uuid other_ = add_environment(team_b_, "production");
  Uuid client_a_ = add_sdk_client(team_a_, production_, "web");
  Uuid client_b_ = add_sdk_client(team_b_, other_, "server");
  std::string production_upper_ = upper_case(production_.to_string());
  // Ids are known only once a record is stored, so the tests compare these short labels instead.
  std::map<Uuid, std::string> labels_;
};

// Each filter goes unchanged to both the list and the count, so the two must agree on their
// conditions and differ only in paging.
TEST_F(FeatureEvaluationQueryTest, ListsAndCountsFollowEveryFilter) {
  struct Case {
    const char* name;
    EvaluationFilter filter;
    std::vector<std::string> listed;  // newest first
    // Matches before paging: the "page" case lists two evaluations (e4 and e6, after skipping e5)
    // but still counts 6.
    std::int64_t counted;
  };
  // The name finds e1, e4 and e6 by their stored text and misses e2, whose text is a UUID although
  // it is the same environment. The UUID finds e1 and e6 through their reference, and e2 however
  // its letters are cased. Team filters go by reference, so e5 appears under neither team.
  const std::vector<Case> cases = {
      {"no filter", {}, {"e5", "e4", "e6", "e3", "e2", "e1"}, 6},
      {"team A (references only)", {.team_id = team_a_}, {"e6", "e3", "e2", "e1"}, 4},
      {"team B", {.team_id = team_b_}, {"e4"}, 1},
      {"flag key", {.feature_key = "search"}, {"e5", "e3"}, 2},
      {"environment by name: the text only",
       {.environment_id = "production"},
       {"e4", "e6", "e1"},
       3},
      {"environment UUID: the reference, or the same text",
       {.environment_id = production_.to_string()},
       {"e6", "e2", "e1"},
       3},
      {"environment UUID in upper case",
       {.environment_id = production_upper_},
       {"e6", "e2", "e1"},
       3},
      {"environment UUID in braces",
       {.environment_id = "{" + staging_.to_string() + "}"},
       {"e3"},
       1},
      {"client", {.client_id = client_b_}, {"e4"}, 1},
      {"user", {.user_context = "u1"}, {"e6", "e3", "e1"}, 3},
      {"prior assignment", {.prior_assignment = true}, {"e6", "e2"}, 2},
      {"not from a prior assignment", {.prior_assignment = false}, {"e5", "e4", "e3", "e1"}, 4},
      {"inclusive window",
       {.from_time = noon_plus(7), .to_time = noon_plus(30)},
       {"e6", "e3", "e2"},
       3},
      {"one instant", {.from_time = noon_plus(16), .to_time = noon_plus(16)}, {"e3"}, 1},
      {"backwards window", {.from_time = noon_plus(30), .to_time = noon_plus(7)}, {}, 0},
      {"page", {.limit = 2, .offset = 1}, {"e4", "e6"}, 6},
      {"everything at once",
       {.team_id = team_a_,
        .feature_key = "checkout",
        .environment_id = production_.to_string(),
        .client_id = client_a_,
        .user_context = "u1",
        .prior_assignment = true,
        .from_time = noon_plus(0),
        .to_time = noon_plus(60),
        .limit = 5,
        .offset = 0},
       {"e6"},
       1},
  };
  for (const Case& c : cases) {
    auto listed = store_.list_evaluations(c.filter);
    // A refused query ends the test here, before the result is dereferenced; a wrong answer below
    // only marks the failure and lets the remaining cases run.
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().debug();
    EXPECT_EQ(labels_of(*listed), c.listed) << c.name;
    auto counted = store_.count_evaluations(c.filter);
    ASSERT_TRUE(counted) << c.name << ": " << counted.error().debug();
    EXPECT_EQ(*counted, c.counted) << c.name;
  }

  // Only e2 has this user. Its environment text is read back in upper case as reported: resolving
  // the reference does not rewrite it.
  auto one = store_.list_evaluations({.user_context = "u2"});
  ASSERT_TRUE(one && one->size() == 1);
  EXPECT_EQ((*one)[0].environment_id, production_upper_);
  EXPECT_TRUE((*one)[0].prior_assignment);
  EXPECT_EQ((*one)[0].source, std::nullopt);
}

// A slot starts at the hour plus the minute rounded down to a multiple of the width: with width 7,
// minute 30 gives 28. Slots without evaluations are left out of the series instead of being
// returned as zeros.
TEST_F(FeatureEvaluationQueryTest, RateSeriesSlotsRestartEveryHour) {
  // Arguments follow the bucket's fields: slot start in minutes after noon, evaluations,
  // successful ones, and those from a prior assignment.
  const auto bucket = [](int minute, std::int64_t total, std::int64_t ok, std::int64_t prior) {
    return EvaluationRateBucket{noon_plus(minute), total, ok, prior};
  };
  struct Case {
    const char* name;
    EvaluationScope scope;
    Timestamp from;
    Timestamp to;
    std::int32_t width;
    std::vector<EvaluationRateBucket> buckets;
  };
  const Timestamp from = noon_plus(-60);
  const Timestamp to = noon_plus(120);
  // Hourly, the noon slot holds e1, e2, e3, e4 and e6: 5 evaluations, 4 successful (e3 failed), 2
  // prior (e2, e6). The window from 12:07 to 12:16 takes in e2 and e3 at its two ends, yet its
  // bucket is still labelled 12:00, before the window begins. Client B within team A gives
  // nothing, since the conditions must hold together.
  const std::vector<Case> cases = {
      {"hourly", {}, from, to, 60, {bucket(0, 5, 4, 2), bucket(60, 1, 1, 0)}},
      {"quarters",
       {},
       from,
       to,
       15,
       {bucket(0, 2, 2, 1), bucket(15, 1, 0, 0), bucket(30, 1, 1, 1), bucket(45, 1, 1, 0),
        bucket(60, 1, 1, 0)}},
      // 16 falls in :14, 30 in :28, 59 in the short last slot :56; 61 starts the next hour.
      {"seven minutes",
       {},
       from,
       to,
       7,
       {bucket(0, 1, 1, 0), bucket(7, 1, 1, 1), bucket(14, 1, 0, 0), bucket(28, 1, 1, 1),
        bucket(56, 1, 1, 0), bucket(60, 1, 1, 0)}},
      {"minutes",
       {},
       from,
       to,
       1,
       {bucket(0, 1, 1, 0), bucket(7, 1, 1, 1), bucket(16, 1, 0, 0), bucket(30, 1, 1, 1),
        bucket(59, 1, 1, 0), bucket(61, 1, 1, 0)}},
      {"team A", {.team_id = team_a_}, from, to, 60, {bucket(0, 4, 3, 2)}},
      {"team and client", {.client_id = client_b_, .team_id = team_a_}, from, to, 60, {}},
      {"flag and environment",
       {.feature_key = "checkout", .environment_id = production_.to_string()},
       from,
       to,
       30,
       {bucket(0, 2, 2, 1), bucket(30, 1, 1, 1)}},
      {"inclusive window", {}, noon_plus(7), noon_plus(16), 60, {bucket(0, 2, 1, 1)}},
      {"backwards window", {}, to, from, 60, {}},
  };
  for (const Case& c : cases) {
    auto series = store_.evaluation_rate_series(c.scope, c.from, c.to, c.width);
    ASSERT_TRUE(series) << c.name << ": " << series.error().debug();
    // Comparing whole vectors checks the order as well: buckets come oldest first.
    EXPECT_EQ(*series, c.buckets) << c.name;
  }
}

// The rates are percentages of the total, and an evaluation without a user adds nothing to the
// unique users.
TEST_F(FeatureEvaluationQueryTest, SummaryStatisticsWithTheMostEvaluatedFlag) {
  const Timestamp from = noon_plus(-60);
  const Timestamp to = noon_plus(120);
  struct Case {
    const char* name;
    EvaluationScope scope;
    Timestamp from;
    Timestamp to;
    db::EvaluationStats stats;
  };
  // Expected figures are total, successful, prior, users, success rate, prior rate and top flag.
  // Over everything: 5 of 6 succeeded (500/6, about 83.3), 2 of 6 were prior, and e5 names no
  // user, leaving u1, u2 and u3. An empty or backwards window must give the default values and no
  // error, so the rates cannot divide by a zero total.
  const std::vector<Case> cases = {
      {"everything", {}, from, to, {6, 5, 2, 3, 500.0 / 6, 200.0 / 6, "checkout"}},
      {"team A's search",
       {.feature_key = "search", .team_id = team_a_},
       from,
       to,
       {1, 0, 0, 1, 0.0, 0.0, "search"}},
      {"environment by name",
       {.environment_id = "production"},
       from,
       to,
       {3, 3, 1, 2, 100.0, 100.0 / 3, "checkout"}},
      {"client", {.client_id = client_a_}, from, to, {4, 3, 2, 2, 75.0, 50.0, "checkout"}},
      {"nothing in the window", {}, noon_plus(-600), noon_plus(-60), {}},
      {"backwards window", {}, to, from, {}},
  };
  for (const Case& c : cases) {
    auto stats = store_.evaluation_stats(c.scope, c.from, c.to);
    ASSERT_TRUE(stats) << c.name << ": " << stats.error().debug();
    EXPECT_EQ(stats->total_evaluations, c.stats.total_evaluations) << c.name;
    EXPECT_EQ(stats->successful_evaluations, c.stats.successful_evaluations) << c.name;
    EXPECT_EQ(stats->cached_evaluations, c.stats.cached_evaluations) << c.name;
    EXPECT_EQ(stats->unique_users, c.stats.unique_users) << c.name;
    // Thirds and sixths have no exact binary form, so the rates are compared within a few units in
    // the last place, not bit for bit.
    EXPECT_DOUBLE_EQ(stats->success_rate, c.stats.success_rate) << c.name;
    EXPECT_DOUBLE_EQ(stats->cache_hit_rate, c.stats.cache_hit_rate) << c.name;
    EXPECT_EQ(stats->top_feature_key, c.stats.top_feature_key) << c.name;
  }
}

// Flags are ordered by their number of evaluations, not by how recent they are: checkout leads
// with 4 although search was evaluated last, at 13:01.
TEST_F(FeatureEvaluationQueryTest, PerFlagStatisticsMostEvaluatedFirst) {
  const Timestamp from = noon_plus(-60);
  const Timestamp to = noon_plus(120);
  // From e1, e2, e4 and e6: four evaluations, all successful, two prior, three users, the latest
  // e4 at minute 59.
  const FeatureEvaluationStats checkout{"checkout", 4, 4, 2, 3, noon_plus(59)};
  // From e3, which failed, and e5, which names no user: hence one success and one user out of two
  // evaluations.
  const FeatureEvaluationStats search{"search", 2, 1, 0, 1, noon_plus(61)};
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::optional<Uuid> client;
    std::optional<Uuid> team;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::vector<FeatureEvaluationStats> rows;
    std::int64_t total;  // all matching flags, whatever the page holds
  };
  // The total must not be derived from the returned rows: with an offset past the end the page is
  // empty and the total is still 2. Totals follow the conditions, so team B, with checkout alone,
  // has 1.
  const std::vector<Case> cases = {
      {"all flags", {}, {}, {}, {}, {}, {checkout, search}, 2},
      {"second page", {}, {}, {}, 1, 1, {search}, 2},
      // Past 32 bits the offset still reaches the database as given.
      {"offset past the end", {}, {}, {}, 50, 3'000'000'000, {}, 2},
      {"team B", {}, {}, team_b_, {}, {}, {{"checkout", 1, 1, 0, 1, noon_plus(59)}}, 1},
      {"client A in team A",
       {},
       client_a_,
       team_a_,
       {},
       {},
       {{"checkout", 3, 3, 2, 2, noon_plus(30)}, {"search", 1, 0, 0, 1, noon_plus(16)}},
       2},
      {"environment by reference",
       staging_.to_string(),
       {},
       {},
       {},
       {},
       {{"search", 1, 0, 0, 1, noon_plus(16)}},
       1},
  };
  for (const Case& c : cases) {
    auto rows =
        store_.per_feature_stats(from, to, c.environment, c.client, c.team, c.limit, c.offset);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().debug();
    // Row order is part of the comparison, so this also checks the sorting.
    EXPECT_EQ(rows->rows, c.rows) << c.name;
    EXPECT_EQ(rows->total, c.total) << c.name;
  }
}

TEST_F(FeatureEvaluationQueryTest, TheServiceChecksItsWindowsThenAsksTheStore) {
  // Set to 13:30, after the last stored evaluation, so the windows below can start exactly at
  // "now" or just past it without depending on the real time.
  const auto clock = std::make_shared<ManualClock>(noon_plus(90));
  const logic::FeatureEvaluationLogic service(store_.rebind(), std::nullopt, clock);

  // The window count is the filtered count over both ends of its window.
  auto counted = service.count_evaluations_in_range(noon_plus(0), noon_plus(30), std::nullopt,
                                                    std::nullopt, "checkout", team_a_);
  ASSERT_TRUE(counted) << counted.error().message();
  // e1, e2 and e6 count; e6 lies exactly on the window's end at 12:30. e3 is inside the window but
  // is for search.
  EXPECT_EQ(*counted, 3);

  // "Now" is the service's clock: a window from it is no future one, a minute later is.
  auto from_now = service.evaluation_stats({}, noon_plus(90), noon_plus(200));
  ASSERT_TRUE(from_now) << from_now.error().message();
  // Zero because the last evaluation is at 13:01, before this window; its end lying in the future
  // is accepted.
  EXPECT_EQ(from_now->total_evaluations, 0);
  auto future = service.evaluation_rate_series({}, noon_plus(91), noon_plus(200), 5);
  // The start is one minute past the clock's 13:30, so the service refuses the window itself with
  // an input error.
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().message(), "Invalid input: From time cannot be in the future");

  auto rates =
      service.evaluation_rate_series({.team_id = team_b_}, noon_plus(0), noon_plus(90), 60);
  ASSERT_TRUE(rates) << rates.error().message();
  // Team B has e4 alone, at 12:59, which falls in the hourly slot starting at noon.
  EXPECT_EQ(*rates, (std::vector<EvaluationRateBucket>{{noon_plus(0), 1, 1, 0}}));

  // Per-flag statistics look at no clock; what the database refuses is its error, passed on.
  auto ahead = service.per_feature_stats(noon_plus(600), noon_plus(700), std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt);
  // This window starts at 22:00, hours past the service's clock, and still succeeds with an empty
  // page.
  ASSERT_TRUE(ahead) << ahead.error().message();
  EXPECT_TRUE(ahead->rows.empty());
  EXPECT_EQ(ahead->total, 0);
  auto refused = service.per_feature_stats(noon_plus(0), noon_plus(90), std::nullopt, std::nullopt,
                                           std::nullopt, -1, std::nullopt);
  // The limit of -1 is not checked by the service: it reaches the database, which refuses a
  // negative LIMIT.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), logic::FeatureEvaluationError::Kind::Database);
  // The database's own error code survives the passage through the service, so callers can still
  // tell failures apart by it.
  EXPECT_EQ(refused.error().database_failure().sqlstate, "2201W");
  // Only the prefix is compared, as the rest of the message is the database's wording.
  EXPECT_TRUE(refused.error().message().starts_with("Database error: "));

  auto listed = service.list_evaluations({.feature_key = "search"});
  ASSERT_TRUE(listed) << listed.error().message();
  // The service keeps the store's order, newest first.
  EXPECT_EQ(labels_of(*listed), (std::vector<std::string>{"e5", "e3"}));
  auto all = service.count_evaluations({});
  ASSERT_TRUE(all) << all.error().message();
  // With no conditions e5 is counted too, though it belongs to no team.
  EXPECT_EQ(*all, 6);
}

}  // namespace
}  // namespace quorvel::feature_evaluation_query_test
