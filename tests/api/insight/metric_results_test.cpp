// A flag's metric results over HTTP: one object per stored hour aggregate with its rate and
// mean (derived from count and sum where the row lacks them), newest bucket first, over the
// window its period word names; the query checked before the caller, and who may ask.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/insight/metric_rows_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::metric_results_test {
namespace {

using metric_rows_fixture::add_aggregate;
using metric_rows_fixture::Aggregate;
using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Drives the by-feature metrics endpoint over HTTP against rows that the tests write straight into
// the store. GoogleTest builds a new fixture object for each test, so the teams, the production
// environment and both tokens are set up again every time. A test usually adds metrics and
// aggregates, builds a query string with query(), sends it with results() and then checks the
// status and the body.
class MetricResultsTest : public ::testing::Test {
 protected:
  MetricResultsTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        prod_(metric_rows_fixture::add_environment(app_, team_, "production")),
        admin_(app_.admin_token()),
        member_(team_member_fixture::member_token(app_, "dev", team_, false)) {}

  // Without a token the request goes out as the admin, so this helper cannot send an anonymous
  // request. The query is appended untouched: it must bring its own question mark and any
  // percent-encoding.
  HttpReply results(std::string_view query, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/metrics/by-feature" + std::string(query),
                        token.value_or(admin_));
  }

  // The usual query for the flag "checkout" in production; `extra` is appended.
  std::string query(std::string_view period = "PERIOD_24H", std::string_view extra = "") {
    // The period is inserted without escaping, which lets a test pass encoded text such as %207D.
    // A non-empty `extra` has to start with its own ampersand, since nothing is put between it and
    // the period.
    return fmt::format("?featureKey=checkout&environmentId={}&timePeriod={}{}", prod_.to_string(),
                       period, extra);
  }

  // Members are initialised in declaration order: the app has to come first because every other
  // member is made through it, and team_ has to precede prod_ and member_, which are created for
  // that team.
  TestApp app_;
  Uuid team_;
  Uuid other_team_;
  Uuid prod_;
  std::string admin_;
  std::string member_;
};

// A flag without stored rows is a successful answer with an empty array, not a 404 or a null.
TEST_F(MetricResultsTest, NoAggregatesAnswerAnEmptyArray) {
  auto reply = results(query());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "[]");
}

// Every key in its order, stored figures as they are, absent ones as null, and the newest
// bucket first; a row without variant has variant null.
TEST_F(MetricResultsTest, RowsCarryTheStoredFiguresNewestBucketFirst) {
  const Uuid signup = metric_rows_fixture::add_metric(app_, team_, "signup", "conversion");
  // The older bucket is inserted first, so an answer in insertion order would fail the
  // newest-first check below.
  add_aggregate(app_, {.metric = signup,
                       .environment = prod_,
                       .variant = "treatment",
                       .hours_ago = 3,
                       .sample_size = 40,
                       .sum_value = 10,
                       .mean_value = 0.25,
                       .p95_value = 1,
                       .conversion_count = 10,
                       .conversion_rate = 0.25});
  // Variant and p95 are left unset here, so they are stored as NULL and have to come back as null.
  add_aggregate(app_, {.metric = signup,
                       .environment = prod_,
                       .hours_ago = 1,
                       .sample_size = 8,
                       .sum_value = 2,
                       .mean_value = 0.25,
                       .conversion_count = 2,
                       .conversion_rate = 0.25});
  auto reply = results(query());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The raw text is compared because parsed JSON objects would compare equal whatever their key
  // order. It also pins the number format: the stored p95 of 1 is written as 1.0. Doubled braces
  // are fmt's escape for a single one.
  EXPECT_EQ(reply.body,
            fmt::format(R"([{{"metricKey":"signup","variant":null,"sampleSize":8,)"
                        R"("conversionRate":0.25,"lift":null,"confidence":null,"meanValue":0.25,)"
                        R"("p95Value":null,"timeBucket":"{}","confidenceInterval":null}},)"
                        R"({{"metricKey":"signup","variant":"treatment","sampleSize":40,)"
                        R"("conversionRate":0.25,"lift":null,"confidence":null,"meanValue":0.25,)"
                        R"("p95Value":1.0,"timeBucket":"{}","confidenceInterval":null}}])",
                        metric_rows_fixture::bucket_text(app_, 1),
                        metric_rows_fixture::bucket_text(app_, 3)));
}

// A rate or mean the row lacks is its count or sum over its samples; none without samples.
// Above the 32-bit range only the written sample size is capped: the division uses every
// sample.
TEST_F(MetricResultsTest, MissingRatesAndMeansAreDerivedOverTheRealSampleCount) {
  struct Case {
    std::string variant;
    std::int64_t sample_size;
    std::optional<double> sum_value;
    std::optional<std::int64_t> conversion_count;
    // The sample size expected in the answer, which differs from the stored one only where the cap
    // applies.
    std::int64_t sample_answer;
    // Held as json so that one comparison covers both a number and null.
    json rate;
    json mean;
  };
  // Case a gives 3 / 4 = 0.75 and 10 / 4 = 2.5. Case b has a count and a sum but no samples, so
  // both results are null instead of a division by zero. Case d gives 750000000 / 3000000000 =
  // 0.25, where dividing by the capped 2147483647 would give about 0.35. Case e sits exactly on
  // the limit, and its count of zero yields a rate of 0.0, not null.
  const std::vector<Case> cases = {
      {"a", 4, 10.0, 3, 4, 0.75, 2.5},
      {"b", 0, 5.0, 3, 0, nullptr, nullptr},
      {"c", 4, std::nullopt, std::nullopt, 4, nullptr, nullptr},
      {"d", 3000000000, 1500000000.0, 750000000, 2147483647, 0.25, 0.5},
      {"e", 2147483647, 2147483647.0, 0, 2147483647, 0.0, 1.0},
  };
  const Uuid clicks = metric_rows_fixture::add_metric(app_, team_, "clicks", "numeric");
  for (const auto& c : cases) {
    // Mean and rate are left unset in every row, which forces the derivation. All rows share one
    // metric and one bucket, so the comparison by index below relies on the answer listing the
    // variants from a to e.
    add_aggregate(app_, {.metric = clicks,
                         .environment = prod_,
                         .variant = c.variant,
                         .hours_ago = 2,
                         .sample_size = c.sample_size,
                         .sum_value = c.sum_value,
                         .conversion_count = c.conversion_count});
  }
  auto reply = results(query());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  // Stops the test on a wrong row count, before the loop indexes into the body.
  ASSERT_EQ(body.size(), cases.size()) << reply.body;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].variant);
    EXPECT_EQ(body[i]["variant"], cases[i].variant);
    EXPECT_EQ(body[i]["sampleSize"], cases[i].sample_answer);
    // Exact equality works because the expected fractions, such as 0.75 and 2.5, have exact binary
    // representations.
    EXPECT_EQ(body[i]["conversionRate"], cases[i].rate);
    EXPECT_EQ(body[i]["meanValue"], cases[i].mean);
  }
}

// The window runs back from now by the period; the environment and, when given, the team
// narrow the rows.
TEST_F(MetricResultsTest, PeriodEnvironmentAndTeamChooseTheRows) {
  const Uuid staging = metric_rows_fixture::add_environment(app_, team_, "staging");
  const Uuid signup = metric_rows_fixture::add_metric(app_, team_, "signup", "conversion");
  const Uuid foreign = metric_rows_fixture::add_metric(app_, other_team_, "foreign", "numeric");
  // One row falls inside 24 hours, one inside 7 days (168 hours), one inside 30 days (720 hours),
  // and the one at 960 hours lies outside every period. The variant carries the age, so an answer
  // shows which rows were chosen.
  for (const int hours : {1, 30, 24 * 10, 24 * 40}) {
    add_aggregate(app_, {.metric = signup,
                         .environment = prod_,
                         .variant = std::to_string(hours),
                         .hours_ago = hours,
                         .sample_size = 1});
  }
  add_aggregate(app_, {.metric = signup,
                       .environment = staging,
                       .variant = "staging",
                       .hours_ago = 1,
                       .sample_size = 1});
  // No environment is set, so the row is stored with NULL there and must not match a query for
  // production.
  add_aggregate(app_, {.metric = signup, .variant = "none", .hours_ago = 1, .sample_size = 1});
  add_aggregate(app_, {.metric = signup,
                       .feature_key = "other",
                       .environment = prod_,
                       .variant = "other-flag",
                       .hours_ago = 1,
                       .sample_size = 1});
  // Same flag, environment and hour as the signup row, but the metric belongs to the other team.
  // It therefore appears when no team is given and disappears when the query names team_.
  add_aggregate(app_, {.metric = foreign,
                       .environment = prod_,
                       .variant = "foreign",
                       .hours_ago = 1,
                       .sample_size = 1});

  struct Case {
    std::string query;
    std::vector<std::string> variants;  // in answer order
  };
  // The periods are spelled in several accepted ways, in either case and with the unit before or
  // after the number. For 7d the row at 30 hours is in and the one at 240 is out; 30 days takes in
  // both.
  const std::vector<Case> cases = {
      {query("PERIOD_24H"), {"1", "foreign"}},
      {query("24h"), {"1", "foreign"}},
      {query("7d"), {"1", "foreign", "30"}},
      {query("D30"), {"1", "foreign", "30", "240"}},
      {query("30D", "&teamId=" + team_.to_string()), {"1", "30", "240"}},
      {query("30D", "&teamId=" + other_team_.to_string()), {"foreign"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = results(c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> variants;
    for (const auto& row : reply.json()) variants.push_back(row["variant"]);
    // Within one bucket the rows follow their metric ids: compare those as a set.
    if (c.variants.size() >= 2 && c.variants[1] == "foreign") {
      ASSERT_GE(variants.size(), 2u);
      // Metric ids are random, so "1" and "foreign", which share the newest bucket, can come in
      // either order from run to run. Only these two are sorted; the older rows must still stand
      // in their exact places.
      std::sort(variants.begin(), variants.begin() + 2);
      std::vector<std::string> expected = c.variants;
      std::sort(expected.begin(), expected.begin() + 2);
      EXPECT_EQ(variants, expected);
    } else {
      EXPECT_EQ(variants, c.variants);
    }
  }
}

// The query is read before the caller is judged: even a non-member gets the 400.
TEST_F(MetricResultsTest, BadQueriesAreRefusedBeforeTheCaller) {
  // This caller would be refused with a 403 if the query were valid, so a 400 shows that the query
  // was checked first.
  const auto outsider = team_member_fixture::member_token(app_, "outsider", other_team_, false);
  const std::string env = prod_.to_string();
  struct Case {
    std::string query;
    std::string message;
  };
  // query() already contains a featureKey, so appending another makes the duplicate. An empty
  // teamId counts as an invalid id, not as an absent one, and the encoded space before 7D is not
  // trimmed away.
  const std::vector<Case> cases = {
      {"?environmentId=" + env + "&timePeriod=7D",
       "Failed to deserialize query string: missing field `featureKey`"},
      {"?featureKey=checkout&timePeriod=7D",
       "Failed to deserialize query string: missing field `environmentId`"},
      {"?featureKey=checkout&environmentId=" + env,
       "Failed to deserialize query string: missing field `timePeriod`"},
      {query("7D", "&featureKey=again"),
       "Failed to deserialize query string: duplicate field `featureKey`"},
      {"?featureKey=checkout&environmentId=prod&timePeriod=7D", "invalid environment_id"},
      {query("7D", "&teamId="), "invalid team_id"},
      {query("7D", "&teamId=payments"), "invalid team_id"},
      {query("%207D"), "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
      {query("PERIOD_1H"), "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expect_error(results(c.query, outsider), 400, "invalid_input", c.message);
  }
  // The service's own refusal comes after the caller's check.
  expect_error(
      results(fmt::format("?featureKey=%20%20&environmentId={}&timePeriod=7D", env), admin_), 400,
      "invalid_input", "feature_key is required");
}

TEST_F(MetricResultsTest, MembersReadTheirTeamOnly) {
  const auto outsider = team_member_fixture::member_token(app_, "outsider", other_team_, false);
  const std::string own = "&teamId=" + team_.to_string();
  EXPECT_EQ(results(query("7D", own), member_).status, 200);
  expect_error(results(query("7D", own), outsider), 403, "forbidden", "team_membership_required");
  // Belonging to a team is not enough: a member has to name it, while the admin below may leave
  // the team out.
  expect_error(results(query("7D"), member_), 403, "forbidden", "team_scope_not_resolved");
  EXPECT_EQ(results(query("7D"), admin_).status, 200);
  // Sent directly through the app, because results() would fill in the admin token.
  EXPECT_EQ(app_.request("GET", "/api/v1/metrics/by-feature" + query("7D")).status, 401);
}

// A failing store read answers the generic 500: the database's text stays in the log.
TEST_F(MetricResultsTest, AStoreFailureAnswersTheGenericServerError) {
  // With the table renamed, the read of the aggregates fails inside the database, whose error text
  // names the missing table. That name is the marker the checks below look for.
  app_.execute("ALTER TABLE metric_aggregations RENAME TO metric_aggregations_gone");
  // Created before the request so that it exists when the failure is logged.
  LogCapture logs;
  const auto reply = results(query());
  expect_error(reply, 500, "internal", "Internal server error");
  EXPECT_EQ(reply.body.find("metric_aggregations"), std::string::npos) << reply.body;
  // The table name missing from the body has to turn up here, in an error-level record, so the
  // cause is still there for operators to find.
  EXPECT_TRUE(metric_rows_fixture::logged_aggregate_failure(logs));
}

}  // namespace
}  // namespace quorvel::testing::metric_results_test
