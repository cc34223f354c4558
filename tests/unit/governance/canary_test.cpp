// The arithmetic of canary analyses without a database: a variant's summary over hourly
// aggregate rows, the regression per direction, the reading of a stored direction, and the
// texts of the service's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "logic/governance/canary.hpp"

namespace quorvel::logic::canary_test {
namespace {

using db::AggregatedMetric;
using db::MetricType;

// Base of the two builders below. Counts, rates, sums and means stay unset, so that a test states
// exactly which inputs a row offers.
AggregatedMetric row(std::string metric, std::optional<std::string> variant, MetricType type,
                     std::int64_t samples) {
  return AggregatedMetric{.metric_key = std::move(metric),
                          .metric_type = type,
                          .variant = std::move(variant),
                          .sample_size = samples};
}

// Fixes the metric key to the one the summaries ask for; a missing count with a rate given
// exercises the fallback.
AggregatedMetric conversions(std::optional<std::string> variant, std::int64_t samples,
                             std::optional<std::int64_t> count,
                             std::optional<double> rate = std::nullopt) {
  auto r = row("signup", std::move(variant), MetricType::Conversion, samples);
  r.conversion_count = count;
  r.conversion_rate = rate;
  return r;
}

// The same for metrics that are summed. The type can be switched to Duration, which is expected to
// follow the same arithmetic as Numeric.
AggregatedMetric values(std::optional<std::string> variant, std::int64_t samples,
                        std::optional<double> sum, std::optional<double> mean = std::nullopt,
                        MetricType type = MetricType::Numeric) {
  auto r = row("signup", std::move(variant), type, samples);
  r.sum_value = sum;
  r.mean_value = mean;
  return r;
}

// The value is a total divided by all samples, not an average of hourly averages, so hours with
// more samples weigh more.
TEST(CanaryVariantSummary, SumsTheVariantsRowsOfTheMetric) {
  struct Case {
    const char* name;
    std::vector<AggregatedMetric> rows;
    VariantMetricSummary expected;
  };
  // Conversions: 10 + 30 over 400 samples is 0.1. Without a count, 100 samples at rate 0.2 stand
  // for 20, and with the other 10 that is 30 over 200, or 0.15. Numbers: 50 + 30 times 2.0 is 110
  // over 40. Zero samples give no value instead of a division by zero. The variant is matched with
  // its case, so Blue is not blue.
  const std::vector<Case> cases = {
      {"no rows", {}, {.value = std::nullopt, .sample_size = 0}},
      {"conversions over two hours",
       {conversions("blue", 100, 10), conversions("blue", 300, 30)},
       {.value = 0.1, .sample_size = 400}},
      {"a missing count falls back to samples times rate",
       {conversions("blue", 100, std::nullopt, 0.2), conversions("blue", 100, 10)},
       {.value = 0.15, .sample_size = 200}},
      {"numeric sums, or samples times mean",
       {values("blue", 10, 50.0), values("blue", 30, std::nullopt, 2.0)},
       {.value = 110.0 / 40, .sample_size = 40}},
      {"durations like numbers",
       {values("blue", 4, 10.0, std::nullopt, MetricType::Duration)},
       {.value = 2.5, .sample_size = 4}},
      {"rows with nothing to add give no value but count their samples",
       {values("blue", 10, std::nullopt)},
       {.value = std::nullopt, .sample_size = 10}},
      {"no samples, no value",
       {conversions("blue", 0, 0)},
       {.value = std::nullopt, .sample_size = 0}},
      {"other variants, other metrics and rows without a variant never count",
       {conversions("green", 50, 50), conversions(std::nullopt, 50, 50),
        row("latency", "blue", MetricType::Numeric, 50), conversions("Blue", 50, 50),
        conversions("blue", 10, 1)},
       {.value = 0.1, .sample_size = 10}},
  };
  for (const auto& c : cases) {
    const auto summary = sum_variant_metric_values(c.rows, "signup", "blue");
    EXPECT_EQ(summary.sample_size, c.expected.sample_size) << c.name;
    // Must stop here on a mismatch, because the comparison below dereferences both values.
    ASSERT_EQ(summary.value.has_value(), c.expected.value.has_value()) << c.name;
    if (summary.value) {
      EXPECT_DOUBLE_EQ(*summary.value, *c.expected.value) << c.name;
    }
  }
}

TEST(CanaryVariantSummary, TheNewestRowsMetricTypeDecidesWhatIsSummed) {
  // Rows come newest first; the first one is a conversion row, so the sum fields of the other
  // are not read.
  auto newest = conversions("blue", 10, 5);
  auto older = values("blue", 10, 1000.0);
  // Gives the numeric row a count as well, so that reading it as a conversion yields 5 + 1 = 6
  // over 20 samples. Had its sum of 1000 been used, the result would be far larger.
  older.conversion_count = 1;
  const auto summary = sum_variant_metric_values({newest, older}, "signup", "blue");
  ASSERT_TRUE(summary.value);
  EXPECT_DOUBLE_EQ(*summary.value, 6.0 / 20);
}

// The regression is the worsening as a percentage of the baseline, and an improvement is 0.
TEST(CanaryRegression, PerDirectionNeverNegative) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    CanaryDirection direction;
    double baseline;
    double canary;
    std::optional<double> expected;
  };
  // From 0.10 to 0.09 is a loss of 10 percent when higher is better and nothing when lower is.
  // From 200 to 250 is 25 percent worse when lower is better. A baseline of 0 cannot be divided
  // by, so there any worsening counts as 100 and no change or an improvement as 0. An infinite or
  // undefined input gives no result.
  const std::vector<Case> cases = {
      {CanaryDirection::HigherIsBetter, 0.10, 0.09, 10.0},
      {CanaryDirection::LowerIsBetter, 0.10, 0.09, 0.0},
      {CanaryDirection::LowerIsBetter, 200, 250, 25.0},
      {CanaryDirection::HigherIsBetter, 200, 250, 0.0},
      {CanaryDirection::LowerIsBetter, 0, 0.2, 100.0},
      {CanaryDirection::LowerIsBetter, 0, 0, 0.0},
      {CanaryDirection::LowerIsBetter, -1, -2, 0.0},
      {CanaryDirection::HigherIsBetter, 0, -0.5, 100.0},
      {CanaryDirection::HigherIsBetter, 0, 0.5, 0.0},
      {CanaryDirection::HigherIsBetter, inf, 1, std::nullopt},
      {CanaryDirection::LowerIsBetter, 1, nan, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto regression = canary_regression_pct(c.direction, c.baseline, c.canary);
    const std::string name = std::string(canary_direction_word(c.direction)) + " " +
                             std::to_string(c.baseline) + " -> " + std::to_string(c.canary);
    ASSERT_EQ(regression.has_value(), c.expected.has_value()) << name;
    if (regression) {
      // A tolerance is needed because 0.10 and 0.09 have no exact binary form.
      EXPECT_NEAR(*regression, *c.expected, 1e-9) << name;
    }
  }
}

// Stored directions are not trimmed or case-folded, unlike the words of the status filter; an
// unknown text is refused rather than replaced by a default.
TEST(CanaryDirectionWords, StoredDirectionsAreReadExactly) {
  // The id is fixed because the error expected below has to name this gate.
  db::CanaryGate stored{.id = *Uuid::parse("2f1c8c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10"),
                        .direction = "LOWER_IS_BETTER"};
  auto gate = decode_canary_gate(stored);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->direction, CanaryDirection::LowerIsBetter);
  EXPECT_EQ(parse_canary_direction("HIGHER_IS_BETTER"), CanaryDirection::HigherIsBetter);
  for (const char* word : {"lower_is_better", " LOWER_IS_BETTER", "LOWER", ""}) {
    EXPECT_EQ(parse_canary_direction(word), std::nullopt) << word;
  }
  // The refusal must quote the text just as stored, in its mixed case, so that the faulty row can
  // be recognised.
  stored.direction = "Lower_Is_Better";
  auto refused = decode_canary_gate(stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CanaryError::invalid_input("unsupported canary direction 'Lower_Is_Better' for gate "
                                       "2f1c8c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10"));
}

TEST(CanaryErrors, DisplayNamesTheKindAndHidesDatabaseText) {
  // Carries a table name in the raw database message; the word relation is what the loop below
  // looks for.
  const auto database = ServiceError::database({.message = "relation rollout_canary_gates"});
  // The database and feature rows take their expected ending from ServiceError itself, so they pin
  // the prefix and not that wording. The metric row shows nesting: the inner kind, not found,
  // stays visible after the outer prefix.
  const struct {
    CanaryError error;
    std::string display;
  } cases[] = {
      {CanaryError::invalid_input("x"), "invalid input: x"},
      {CanaryError::not_found("y"), "not found: y"},
      {CanaryError::database(database), "database error: " + database.message()},
      {CanaryError::service(ServiceError::invalid_input("z")),
       "feature operation failed: " + ServiceError::invalid_input("z").message()},
      {CanaryError::metric(MetricError::not_found("m")), "metrics query failed: not found: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Comparing with message() alone would still pass if that text contained the raw database
    // message, so its absence is checked separately.
    EXPECT_EQ(c.error.display().find("relation"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel::logic::canary_test
