// The experiment analysis over HTTP: the worked conversion example from stored aggregates, the
// guardrails, the sample ratio, the choice of control and a duration metric's lift; the metric
// key list in its three spellings; the window, environment and team; and a query checked before
// the caller.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/insight/metric_rows_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::experiments_test {
namespace {

using metric_rows_fixture::add_aggregate;
using metric_rows_fixture::Aggregate;
using nlohmann::json;
using team_member_fixture::expect_error;

// The expected values below are written to seven decimals, so half a unit in the last place is the
// widest error that still rounds to them.
constexpr double kSevenDigits = 5e-8;

// The app is an ordinary member, so each test builds its own. Two tests create a metric with the
// key "signup", and the last one renames a table and leaves it renamed.
class ExperimentsTest : public ::testing::Test {
 protected:
  // Initialisers run in the order the fields are declared: the app, the teams, then the
  // environments and the member token, which need a team. Moving a field can make one of them read
  // a team or the app before it is built.
  ExperimentsTest()
      : team_(team_member_fixture::add_team(app_, "Payments")),
        other_team_(team_member_fixture::add_team(app_, "Search")),
        prod_(metric_rows_fixture::add_environment(app_, team_, "production")),
        staging_(metric_rows_fixture::add_environment(app_, team_, "staging")),
        admin_(app_.admin_token()),
        member_(team_member_fixture::member_token(app_, "dev", team_, false)) {}

  // Appends the query as it stands, so callers supply the "?" and any percent-encoding. A missing
  // token means the administrator's, so an anonymous request cannot go through here; the 401 check
  // calls the app directly.
  HttpReply experiment(std::string_view query, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/metrics/experiment-results" + std::string(query),
                        token.value_or(admin_));
  }

  // EXPECT is used because gtest's ASSERT needs a function returning void. After a wrong status
  // the body is therefore still parsed and handed back.
  json answer(std::string_view query) {
    auto reply = experiment(query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // One variant's aggregate of `metric` for the flag `flag`, in production, `hours_ago`.
  void add(const Uuid& metric, std::string flag, std::optional<std::string> variant,
           std::int64_t samples, std::int64_t conversions, double sum = 0, int hours_ago = 1) {
    // Leaves p95_value unset, which the worked example relies on for a null `p95Value`. The
    // conversion cases get their rate from `conversions` over `samples`, the duration case its
    // mean from `sum` over `samples`.
    add_aggregate(app_, {.metric = metric,
                         .feature_key = std::move(flag),
                         .environment = prod_,
                         .variant = std::move(variant),
                         .hours_ago = hours_ago,
                         .sample_size = samples,
                         .sum_value = sum,
                         .conversion_count = conversions});
  }

  TestApp app_;
  Uuid team_;
  Uuid other_team_;
  Uuid prod_;
  Uuid staging_;
  std::string admin_;
  std::string member_;
};

// The control's 1000 samples come in two buckets (and two environments): they add up.
TEST_F(ExperimentsTest, ReproducesTheWorkedExample) {
  const Uuid signup = metric_rows_fixture::add_metric(app_, team_, "signup", "conversion");
  // With the next row this gives 600 + 400 = 1000 samples and 60 + 40 = 100 conversions, a rate of
  // 0.1.
  add_aggregate(app_, {.metric = signup,
                       .feature_key = "checkout",
                       .environment = prod_,
                       .variant = "control",
                       .hours_ago = 2,
                       .sample_size = 600,
                       .sum_value = 60,
                       .p95_value = 1,
                       .conversion_count = 60});
  // Thirty hours is more than a day but well inside the default week. The p95 of 0 differs from
  // the newer row's 1, so the answer reveals which hour the percentile was taken from.
  add_aggregate(app_, {.metric = signup,
                       .feature_key = "checkout",
                       .environment = staging_,
                       .variant = "control",
                       .hours_ago = 30,
                       .sample_size = 400,
                       .sum_value = 40,
                       .p95_value = 0,
                       .conversion_count = 40});
  // 130 of 1000 is a rate of 0.13, hence the expected lift of (0.13 - 0.1) / 0.1 = 0.3.
  add(signup, "checkout", "treatment", 1000, 130, 130, 1);
  auto reply = experiment("?featureKey=checkout&metricKeys=signup");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Keys in their documented order.
  std::size_t at = 0;
  // The raw text is searched because parsing into this JSON type sorts the keys. Each search
  // starts where the previous key was found, so a key that comes too early is missed and fails the
  // test.
  for (const auto* key : {"\"featureKey\"", "\"metrics\"", "\"metricKey\"", "\"results\"",
                          "\"sampleSize\"", "\"confidenceInterval\"", "\"winner\"",
                          "\"statisticalSignificance\"", "\"recommendation\"", "\"warnings\""}) {
    const auto found = reply.body.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << reply.body;
    at = found;
  }
  const json body = reply.json();
  EXPECT_EQ(body["featureKey"], "checkout");
  ASSERT_EQ(body["metrics"].size(), 1u);
  const json& signup_analysis = body["metrics"][0];
  EXPECT_EQ(signup_analysis["metricKey"], "signup");
  ASSERT_EQ(signup_analysis["results"].size(), 2u);
  const json& control = signup_analysis["results"][0];
  const json& treatment = signup_analysis["results"][1];
  EXPECT_EQ(control["variant"], "control");
  EXPECT_EQ(control["sampleSize"], 1000);
  // Exact equality holds here because 100 / 1000 is a single division that rounds to the same
  // double as the literal. The lift takes a subtraction as well, so it gets a tolerance.
  EXPECT_EQ(control["conversionRate"], 0.1);
  EXPECT_EQ(control["lift"], 0.0);
  // The control compared with itself has no difference, yet the expected confidence is a tiny
  // residue and not 0: the tolerance of 1e-12 would reject an exact zero.
  EXPECT_NEAR(control["confidence"].get<double>(), 1e-9, 1e-12);
  // These bounds are the 95% Wilson interval with z = 1.96. For 100 of 1000 the centre is
  // 0.1019208 / 1.0038416 = 0.1015308 and the half width 0.0186216, which gives 0.0829092 and
  // 0.1201524.
  EXPECT_NEAR(control["confidenceInterval"][0].get<double>(), 0.0829092, kSevenDigits);
  EXPECT_NEAR(control["confidenceInterval"][1].get<double>(), 0.1201524, kSevenDigits);
  EXPECT_EQ(control["p95Value"], 0.0);  // the earliest hour's
  EXPECT_EQ(control["meanValue"], 0.1);
  EXPECT_EQ(treatment["variant"], "treatment");
  EXPECT_EQ(treatment["conversionRate"], 0.13);
  EXPECT_NEAR(treatment["lift"].get<double>(), 0.3, 1e-12);
  // This matches a two-sided z-test with a pooled rate: 230 / 2000 = 0.115, standard error
  // 0.0142671, z = 0.03 / 0.0142671 = 2.103, p = 0.0354883, and confidence is 1 - p.
  EXPECT_NEAR(treatment["confidence"].get<double>(), 0.9645117, kSevenDigits);
  EXPECT_NEAR(treatment["confidenceInterval"][0].get<double>(), 0.1105634, kSevenDigits);
  EXPECT_NEAR(treatment["confidenceInterval"][1].get<double>(), 0.1522685, kSevenDigits);
  EXPECT_EQ(treatment["p95Value"], nullptr);
  // The metric-level figure is the p-value itself, so it and the treatment's confidence add up to
  // 1.
  EXPECT_NEAR(signup_analysis["statisticalSignificance"].get<double>(), 0.0354883, kSevenDigits);
  EXPECT_EQ(signup_analysis["winner"], "treatment");
  EXPECT_EQ(signup_analysis["recommendation"],
            "Recommend treatment: minimum sample size passed and confidence is 96.5%.");
  EXPECT_EQ(signup_analysis["warnings"], json::array());
  // The latest bucket of each variant's rows.
  EXPECT_EQ(control["timeBucket"], metric_rows_fixture::bucket_text(app_, 2));
  EXPECT_EQ(treatment["timeBucket"], metric_rows_fixture::bucket_text(app_, 1));
}

// Each case is its own flag; the analysis of metric "m" decides warnings, winner and
// recommendation.
TEST_F(ExperimentsTest, GuardrailsSampleRatioControlAndDuration) {
  const Uuid rate = metric_rows_fixture::add_metric(app_, team_, "m", "conversion");
  const Uuid duration = metric_rows_fixture::add_metric(app_, team_, "load", "duration");
  const std::string low =
      "Low sample size: need at least 100 samples per variant and 200 total before recommending "
      "a winner.";
  const std::string ratio =
      "Sample-ratio mismatch: observed samples differ materially from an even split.";
  const std::string unsure = "Confidence below 95%: treat current leader as directional only.";

  // 10% against 11.5% gives z of about 1.08, a confidence near 72%: enough samples, but short of
  // the 95% a winner needs.
  add(rate, "not-significant", "control", 1000, 100);
  add(rate, "not-significant", "treatment", 1000, 115);
  // An even split would be 135 each, so both variants are 15 off and no ratio warning is expected.
  // Both rates are 0.1, and on a tie the control is named as leader.
  add(rate, "even-enough", "control", 150, 15);
  add(rate, "even-enough", "treatment", 120, 12);
  // An even split would be 200 each; being 50 off is enough for the ratio warning. The rates are
  // again equal, so the low confidence is reported as well.
  add(rate, "uneven", "control", 250, 25);
  add(rate, "uneven", "treatment", 150, 15);
  add(rate, "alone", "control", 500, 50);
  // One sample short of both limits: 99 in a variant and 199 in total. The difference between 10%
  // and 60% is large, so sample size alone withholds the winner.
  add(rate, "few", "control", 99, 10);
  add(rate, "few", "treatment", 100, 60);
  // No variant is called "control". A serves as the baseline although B is stored first, and B's
  // 20% against 10% is a lift of 1.0.
  add(rate, "lettered", "B", 500, 100);
  add(rate, "lettered", "A", 500, 50);
  // The row without a variant is the baseline even beside a named one, and the recommendation
  // calls it "control". Alpha's lift is (0.08 - 0.1) / 0.1 = -0.2.
  add(rate, "unnamed", std::nullopt, 500, 50);
  add(rate, "unnamed", "alpha", 500, 40);
  // The means are 250 and 200. A shorter duration counts as better, so the lift is (250 - 200) /
  // 250 = +0.2 and not negative.
  add(duration, "speed", "control", 100, 0, 25000);
  add(duration, "speed", "variant", 100, 0, 20000);

  struct Case {
    std::string flag;
    std::string metric;
    std::vector<std::string> warnings;
    // Kept as JSON so that nullptr can stand for an answer with no winner; `variants` uses the
    // same trick for the unnamed variant.
    json winner;
    std::string recommendation;
    std::vector<json> variants;  // in answer order
    std::vector<json> lifts;
  };
  const std::vector<Case> cases = {
      {"not-significant",
       "m",
       {unsure},
       nullptr,
       "No winner yet: treatment is leading, but guardrails have not passed.",
       {"control", "treatment"},
       {0.0, 0.15}},
      {"even-enough",
       "m",
       {unsure},
       nullptr,
       "No winner yet: control is leading, but guardrails have not passed.",
       {"control", "treatment"},
       {0.0, 0.0}},
      {"uneven",
       "m",
       {ratio, unsure},
       nullptr,
       "No winner yet: control is leading, but guardrails have not passed.",
       {"control", "treatment"},
       {0.0, 0.0}},
      {"alone",
       "m",
       {"Need at least two variants before experiment comparison is meaningful."},
       nullptr,
       "No winner yet: control is leading, but guardrails have not passed.",
       {"control"},
       {0.0}},
      {"few",
       "m",
       {low},
       nullptr,
       "No winner yet: treatment is leading, but guardrails have not passed.",
       {"control", "treatment"},
       {0.0, (0.6 - 10.0 / 99) / (10.0 / 99)}},
      {"lettered",
       "m",
       {},
       "B",
       "Recommend B: minimum sample size passed and confidence is 100.0%.",
       {"A", "B"},
       {0.0, 1.0}},
      {"unnamed",
       "m",
       {unsure},
       nullptr,
       "No winner yet: control is leading, but guardrails have not passed.",
       {"alpha", nullptr},
       {-0.2, 0.0}},
      {"speed",
       "load",
       {"Confidence unavailable: numeric and duration metrics need variance data before "
        "statistical winner recommendation."},
       nullptr,
       "No winner yet: variant is leading, but guardrails have not passed.",
       {"control", "variant"},
       {0.0, 0.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const json body = answer("?featureKey=" + c.flag + "&metricKeys=" + c.metric);
    const json& analysis = body["metrics"][0];
    // The whole array is compared, so the order of warnings counts too: the ratio warning comes
    // before the one on confidence. An empty vector becomes an empty array, not null.
    EXPECT_EQ(analysis["warnings"], json(c.warnings));
    EXPECT_EQ(analysis["winner"], c.winner);
    EXPECT_EQ(analysis["recommendation"], c.recommendation);
    // Has to be an ASSERT: the loop below indexes the results by the expected count, and reading
    // past the end of a const JSON array is undefined.
    ASSERT_EQ(analysis["results"].size(), c.variants.size());
    for (std::size_t i = 0; i < c.variants.size(); ++i) {
      EXPECT_EQ(analysis["results"][i]["variant"], c.variants[i]);
      EXPECT_NEAR(analysis["results"][i]["lift"].get<double>(), c.lifts[i].get<double>(), 1e-12);
    }
    // Without variance data there is no significance test, so these fields must be null and not a
    // misleading zero.
    if (c.metric == "load") {
      EXPECT_EQ(analysis["statisticalSignificance"], nullptr);
      for (const auto& row : analysis["results"]) {
        EXPECT_EQ(row["confidence"], nullptr);
        EXPECT_EQ(row["confidenceInterval"], nullptr);
      }
    }
  }
}

// One comma list in `metricKeys`, or the pairs of `metricKeys[]` and `metric_keys` in their
// order; `metricKeys` itself given twice is refused. Keys without data get the missing-data
// analysis.
TEST_F(ExperimentsTest, TheMetricKeyListAndItsSpellings) {
  // Of the keys asked for below, "a" alone exists as a metric; "b" and "c" still get an analysis
  // and a 200.
  const Uuid a = metric_rows_fixture::add_metric(app_, team_, "a", "conversion");
  add(a, "checkout", "control", 10, 1);
  struct Case {
    std::string keys;
    std::vector<std::string> analysed;
  };
  // Keys are trimmed and repeats are kept. In `,+,` the plus decodes to a space, so that list is
  // empty and the pairs are used instead; when `metricKeys` does name a key, the pairs are
  // ignored.
  const std::vector<Case> cases = {
      {"metricKeys=a,%20b", {"a", "b"}},
      {"metricKeys=a,a", {"a", "a"}},
      {"metricKeys[]=a&metricKeys[]=b", {"a", "b"}},
      {"metric_keys=b,%20a", {"b", "a"}},
      {"metric_keys=c&metricKeys[]=a&metric_keys=b", {"c", "a", "b"}},
      {"metricKeys=,+,&metricKeys[]=b", {"b"}},
      {"metricKeys=a&metricKeys[]=b", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const json body = answer("?featureKey=checkout&" + c.keys);
    std::vector<std::string> analysed;
    for (const auto& analysis : body["metrics"]) analysed.push_back(analysis["metricKey"]);
    EXPECT_EQ(analysed, c.analysed);
    for (const auto& analysis : body["metrics"]) {
      if (analysis["metricKey"] != "a") {
        EXPECT_EQ(analysis["results"], json::array());
        EXPECT_EQ(analysis["warnings"],
                  json({"Missing metric data for this feature, metric, or analysis window."}));
        EXPECT_EQ(analysis["recommendation"],
                  "No winner: metric data is missing for the selected window.");
      } else {
        EXPECT_EQ(analysis["results"].size(), 1u);
      }
    }
  }
}

// The query is read before the caller is judged: even a non-member gets the 400.
TEST_F(ExperimentsTest, BadQueriesAreRefusedBeforeTheCaller) {
  // With a well-formed query that names no team a non-admin gets a 403, so a 400 for this caller
  // shows that the query was judged first.
  const auto outsider = team_member_fixture::member_token(app_, "outsider", other_team_, false);
  struct Case {
    std::string query;
    std::string message;
  };
  // Repeating a single-valued field is refused even when both values agree. An empty `teamId` or
  // `timePeriod` is an invalid value and does not fall back to the default.
  const std::vector<Case> cases = {
      {"?metricKeys=a", "Failed to deserialize query string: missing field `featureKey`"},
      {"?featureKey=f&metricKeys=a,b&metricKeys=c",
       "Failed to deserialize query string: duplicate field `metricKeys`"},
      {"?featureKey=f&metricKeys=a&timePeriod=7D&timePeriod=7D",
       "Failed to deserialize query string: duplicate field `timePeriod`"},
      {"?featureKey=f", "metricKeys must include at least one entry"},
      {"?featureKey=f&metricKeys=%20,&metric_keys=,", "metricKeys must include at least one entry"},
      {"?featureKey=f&metricKeys=a&teamId=", "invalid team_id"},
      {"?featureKey=f&metricKeys=a&environmentId=prod", "invalid environment_id"},
      {"?featureKey=f&metricKeys=a&timePeriod=1D",
       "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
      {"?featureKey=f&metricKeys=a&timePeriod=",
       "period must be PERIOD_24H, PERIOD_7D, or PERIOD_30D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expect_error(experiment(c.query, outsider), 400, "invalid_input", c.message);
  }
  // A blank key counts as missing once trimmed, with a message of its own. The administrator asks
  // here, so this case does not show the order of checks.
  expect_error(experiment("?featureKey=%20&metricKeys=a", admin_), 400, "invalid_input",
               "feature_key is required");
}

// Seven days by default; the environment narrows the merged rows, the team the metrics; a
// member must name their team.
TEST_F(ExperimentsTest, WindowEnvironmentTeamAndCallers) {
  const Uuid signup = metric_rows_fixture::add_metric(app_, team_, "signup", "conversion");
  const Uuid foreign = metric_rows_fixture::add_metric(app_, other_team_, "signup", "conversion");
  // The sample sizes 1, 10, 100 and 1000 work like decimal digits: each expected total spells out
  // which rows were merged.
  add(signup, "checkout", "control", 1, 1, 0, 24 * 5);
  add(signup, "checkout", "control", 10, 1, 0, 24 * 10);
  add_aggregate(app_, {.metric = signup,
                       .feature_key = "checkout",
                       .environment = staging_,
                       .variant = "control",
                       .hours_ago = 1,
                       .sample_size = 100});
  add_aggregate(app_, {.metric = foreign,
                       .feature_key = "checkout",
                       .variant = "control",
                       .hours_ago = 1,
                       .sample_size = 1000});
  // All rows use the variant "control", so one result carries the total. The plain auto return
  // type copies the number out before the temporary JSON is destroyed.
  auto samples = [&](const std::string& extra, std::optional<std::string> token = std::nullopt) {
    auto reply = experiment("?featureKey=checkout&metricKeys=signup" + extra, token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["metrics"][0]["results"][0]["sampleSize"];
  };
  const std::string own = "&teamId=" + team_.to_string();
  // An administrator who names no team gets both teams' "signup" metrics: 1 + 100 + 1000. The
  // ten-day-old row falls outside the default week.
  EXPECT_EQ(samples(""), 1101);
  EXPECT_EQ(samples("&timePeriod=30d"), 1111);
  // A day leaves out the five-day-old row and keeps 100 + 1000.
  EXPECT_EQ(samples("&timePeriod=PERIOD_24H"), 1100);
  EXPECT_EQ(samples(own), 101);
  // Production holds just the single sample from five days ago; the 100 of the same team are in
  // staging.
  EXPECT_EQ(samples(own + "&environmentId=" + prod_.to_string()), 1);
  EXPECT_EQ(samples(own, member_), 101);

  const auto outsider = team_member_fixture::member_token(app_, "outsider", other_team_, false);
  const std::string query = "?featureKey=checkout&metricKeys=signup";
  expect_error(experiment(query + own, outsider), 403, "forbidden", "team_membership_required");
  expect_error(experiment(query, member_), 403, "forbidden", "team_scope_not_resolved");
  // Calls the app without a token, since the helper would fill in the administrator's.
  EXPECT_EQ(app_.request("GET", "/api/v1/metrics/experiment-results" + query).status, 401);
}

// A failing store read answers the generic 500: the database's text stays in the log.
TEST_F(ExperimentsTest, AStoreFailureAnswersTheGenericServerError) {
  // Makes the query fail inside the database itself, whose error would name the missing table.
  app_.execute("ALTER TABLE metric_aggregations RENAME TO metric_aggregations_gone");
  // Must exist before the request, or the logged failure would be missed.
  LogCapture logs;
  const auto reply = experiment("?featureKey=checkout&metricKeys=signup");
  expect_error(reply, 500, "internal", "Internal server error");
  EXPECT_EQ(reply.body.find("metric_aggregations"), std::string::npos) << reply.body;
  EXPECT_TRUE(metric_rows_fixture::logged_aggregate_failure(logs));
}

}  // namespace
}  // namespace quorvel::testing::experiments_test
