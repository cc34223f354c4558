// The experiment analysis over stored hour aggregates: grouping by variant, the order and the
// control, lift, Wilson intervals and the pooled z-test, the sample guardrails and the verdict
// with its warnings.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "logic/insight/experiment.hpp"

namespace quorvel::logic::experiment_test {
namespace {

using db::MetricType;

// The expected figures are written to seven decimals, so half a unit of the last digit is the
// largest error their own rounding can cause.
constexpr double kSevenDigits = 5e-8;

// These texts are compared whole and in order, so a change of wording in the analysis has to be
// repeated here.
const std::string kLowSample =
    "Low sample size: need at least 100 samples per variant and 200 total before recommending a "
    "winner.";
const std::string kOneVariant =
    "Need at least two variants before experiment comparison is meaningful.";
const std::string kSampleRatio =
    "Sample-ratio mismatch: observed samples differ materially from an even split.";
const std::string kNonConversion =
    "Confidence unavailable: numeric and duration metrics need variance data before statistical "
    "winner recommendation.";
const std::string kNotSignificant =
    "Confidence below 95%: treat current leader as directional only.";

// Counts hours from a fixed UTC midnight, so larger numbers are later buckets and no test depends
// on the clock.
Timestamp hour(int n) {
  return parse_rfc3339("2025-03-01T00:00:00Z").value() + std::chrono::hours(n);
}

// One aggregate of metric "m" in the hour `bucket`.
db::AggregatedMetric row(std::optional<std::string> variant, std::int64_t samples,
                         std::int64_t conversions, double sum = 0,
                         MetricType type = MetricType::Conversion, int bucket = 0,
                         std::string key = "m") {
  // The stored rate, mean and p95 stay unset, so what the tests see for rate and mean must be
  // worked out from the counts and the sum.
  return db::AggregatedMetric{.metric_key = std::move(key),
                              .metric_type = type,
                              .variant = std::move(variant),
                              .time_bucket = hour(bucket),
                              .sample_size = samples,
                              .sum_value = sum,
                              .conversion_count = conversions};
}

// Runs the analysis for the single key "m", which is also the default key of row(), and returns
// its one result.
MetricAnalysis analyze(const std::vector<db::AggregatedMetric>& rows) {
  auto analyses = analyze_experiment({"m"}, rows);
  // ASSERT_EQ cannot be used in a function that returns a value, so a wrong size is only recorded
  // here; at(0) then throws on an empty list instead of reading past its end.
  EXPECT_EQ(analyses.size(), 1u);
  return analyses.at(0);
}

// Keeps the variants optional, so a row without a name stays distinguishable from one named
// "control".
std::vector<std::optional<std::string>> variants(const MetricAnalysis& analysis) {
  std::vector<std::optional<std::string>> out;
  for (const auto& result : analysis.results) out.push_back(result.variant);
  return out;
}

TEST(ExperimentAnalysis, ReproducesTheWorkedConversionExample) {
  // The treatment is passed first on purpose: the results must come back sorted, with the control
  // at index 0.
  const auto analysis = analyze({row("treatment", 1000, 130), row("control", 1000, 100)});
  ASSERT_EQ(analysis.results.size(), 2u);
  const auto& control = analysis.results[0];
  const auto& treatment = analysis.results[1];
  EXPECT_EQ(control.variant, "control");
  EXPECT_EQ(treatment.variant, "treatment");

  EXPECT_EQ(control.conversion_rate, 0.1);
  EXPECT_EQ(control.lift, 0.0);
  ASSERT_TRUE(control.confidence);
  // With equal rates the p-value comes out as 1 - 1e-9 and not as 1, so the confidence of the
  // control, one minus that, is 1e-9 and not zero.
  EXPECT_NEAR(*control.confidence, 1e-9, 1e-12);
  ASSERT_TRUE(control.confidence_interval);
  // A Wilson interval is not centred on the rate: the middle of these bounds is about 0.1015,
  // pulled from 0.1 towards one half.
  EXPECT_NEAR(control.confidence_interval->first, 0.0829092, kSevenDigits);
  EXPECT_NEAR(control.confidence_interval->second, 0.1201524, kSevenDigits);

  EXPECT_EQ(treatment.conversion_rate, 0.13);
  ASSERT_TRUE(treatment.lift);
  // Lift is relative to the control: (0.13 - 0.10) / 0.10 = 0.3. The division does not come out
  // exact in binary, hence the tolerance.
  EXPECT_NEAR(*treatment.lift, 0.3, 1e-12);
  ASSERT_TRUE(treatment.confidence);
  // The pooled rate is 230/2000 = 0.115, which gives a standard error of about 0.01427 and z =
  // 0.03 / 0.01427, about 2.10. The two-sided p-value is then about 0.0355 and the confidence one
  // minus that.
  EXPECT_NEAR(*treatment.confidence, 0.9645117, kSevenDigits);
  ASSERT_TRUE(treatment.confidence_interval);
  EXPECT_NEAR(treatment.confidence_interval->first, 0.1105634, kSevenDigits);
  EXPECT_NEAR(treatment.confidence_interval->second, 0.1522685, kSevenDigits);

  ASSERT_TRUE(analysis.statistical_significance);
  EXPECT_NEAR(*analysis.statistical_significance, 0.0354883, kSevenDigits);
  EXPECT_EQ(analysis.winner, "treatment");
  // The text shows the confidence as a percentage with one decimal, so 0.9645117 reads 96.5%.
  EXPECT_EQ(analysis.recommendation,
            "Recommend treatment: minimum sample size passed and confidence is 96.5%.");
  EXPECT_TRUE(analysis.warnings.empty());
}

TEST(ExperimentAnalysis, ALeaderBelowTheConfidenceThresholdIsOnlyDirectional) {
  // 11.5% against 10% gives z of about 1.08 and a p-value near 0.279. That is a confidence of
  // roughly 72%, well short of the 95% needed, although the sample sizes pass.
  const auto analysis = analyze({row("control", 1000, 100), row("treatment", 1000, 115)});
  ASSERT_TRUE(analysis.statistical_significance);
  EXPECT_NEAR(*analysis.statistical_significance, 0.2789, 1e-4);
  EXPECT_EQ(analysis.winner, std::nullopt);
  EXPECT_EQ(analysis.warnings, std::vector<std::string>{kNotSignificant});
  EXPECT_EQ(analysis.recommendation,
            "No winner yet: treatment is leading, but guardrails have not passed.");
}

// The warnings come in their order, and a winner needs every guardrail.
TEST(ExperimentAnalysis, GuardrailsDecideTheWarningsAndTheVerdict) {
  struct Case {
    const char* name;
    std::vector<db::AggregatedMetric> rows;
    // Compared as a list, so the order of the warnings counts as well as their presence.
    std::vector<std::string> warnings;
    std::optional<std::string> winner;
    std::string recommendation;
  };
  // With 150 and 120 samples the even share is 135 and the deviation 11.1%, which passes. With 250
  // and 150 it is 50 from 200, or 25%, which warns but does not withhold the winner. Samples of
  // 100 and 99 miss both minimums by one. When the control leads at 15% to 10%, the 95% warning
  // still appears, since the confidence looked at is the leader's own and the control's is next to
  // nothing.
  const std::vector<Case> cases = {
      {"an uneven split within the tolerance",
       {row("control", 150, 15), row("treatment", 120, 40)},
       {},
       "treatment",
       "Recommend treatment: minimum sample size passed and confidence is 100.0%."},
      {"an uneven split beyond it",
       {row("control", 250, 25), row("treatment", 150, 50)},
       {kSampleRatio},
       "treatment",
       "Recommend treatment: minimum sample size passed and confidence is 100.0%."},
      {"a single variant",
       {row("control", 500, 50)},
       {kOneVariant},
       std::nullopt,
       "No winner yet: control is leading, but guardrails have not passed."},
      {"too few samples in total, though significant",
       {row("control", 100, 10), row("treatment", 99, 60)},
       {kLowSample},
       std::nullopt,
       "No winner yet: treatment is leading, but guardrails have not passed."},
      {"too few samples of one variant and an uneven split",
       {row("control", 1000, 100), row("treatment", 90, 60)},
       {kLowSample, kSampleRatio},
       std::nullopt,
       "No winner yet: treatment is leading, but guardrails have not passed."},
      {"the control leading",
       {row("control", 1000, 150), row("treatment", 1000, 100)},
       {kNotSignificant},
       std::nullopt,
       "No winner yet: control is leading, but guardrails have not passed."},
      {"few samples of one variant",
       {row("control", 40, 4)},
       {kLowSample, kOneVariant},
       std::nullopt,
       "No winner yet: control is leading, but guardrails have not passed."},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since every row of the table runs through the same checks.
    SCOPED_TRACE(c.name);
    const auto analysis = analyze(c.rows);
    EXPECT_EQ(analysis.warnings, c.warnings);
    EXPECT_EQ(analysis.winner, c.winner);
    EXPECT_EQ(analysis.recommendation, c.recommendation);
  }
}

TEST(ExperimentAnalysis, ASingleVariantHasNoSignificance) {
  const auto analysis = analyze({row("control", 500, 50)});
  // The p-value compares two variants, so one alone has none, but its interval depends only on its
  // own counts and is still given.
  EXPECT_EQ(analysis.statistical_significance, std::nullopt);
  ASSERT_EQ(analysis.results.size(), 1u);
  EXPECT_TRUE(analysis.results[0].confidence_interval.has_value());
}

// Rows sort by name (no variant as "control", bytes compared); the control is the unnamed or
// "control" variant in any letter case, else the first row.
TEST(ExperimentAnalysis, OrderAndControlFollowTheVariantNames) {
  // Neither name is a control, so A serves as the baseline because it sorts first, not because of
  // its place in the input. B then has a lift of (0.12 - 0.10) / 0.10 = 0.2.
  const auto lettered = analyze({row("B", 500, 60), row("A", 500, 50)});
  EXPECT_EQ(variants(lettered), (std::vector<std::optional<std::string>>{"A", "B"}));
  EXPECT_EQ(lettered.results[0].lift, 0.0);
  EXPECT_NEAR(*lettered.results[1].lift, 0.2, 1e-12);

  const auto unnamed =
      analyze({row("zeta", 500, 50), row(std::nullopt, 500, 50), row("alpha", 500, 100)});
  // The unnamed row sorts as if it were called "control", between alpha and zeta, but is reported
  // without a name.
  EXPECT_EQ(variants(unnamed),
            (std::vector<std::optional<std::string>>{"alpha", std::nullopt, "zeta"}));
  EXPECT_NEAR(*unnamed.results[0].lift, 1.0, 1e-12);  // against the unnamed row
  EXPECT_EQ(unnamed.results[1].lift, 0.0);
  EXPECT_EQ(unnamed.winner, "alpha");

  const auto upper =
      analyze({row("variant", 500, 50), row("CONTROL", 500, 50), row("Beta", 500, 50)});
  // By bytes the capitals B and C come before the small v, so Beta is first while the baseline is
  // the second row.
  EXPECT_EQ(variants(upper),
            (std::vector<std::optional<std::string>>{"Beta", "CONTROL", "variant"}));
  EXPECT_EQ(upper.results[0].lift, 0.0);  // equal rates: Beta leads, CONTROL is the control
  EXPECT_EQ(upper.recommendation,
            "No winner yet: Beta is leading, but guardrails have not passed.");
}

// A leading row without variant is named control and never declared the winner.
TEST(ExperimentAnalysis, AnUnnamedLeaderIsCalledControlAndWinsNothing) {
  // Both rows count as control by name. The capital C sorts before the small c that stands for the
  // unnamed row, so "Control" comes first.
  const auto analysis = analyze({row(std::nullopt, 1000, 300), row("Control", 1000, 100)});
  EXPECT_EQ(variants(analysis), (std::vector<std::optional<std::string>>{"Control", std::nullopt}));
  ASSERT_TRUE(analysis.statistical_significance);
  // The difference is significant and no warning is raised, so nothing but the missing name keeps
  // this leader from being declared the winner.
  EXPECT_LT(*analysis.statistical_significance, 0.05);
  EXPECT_EQ(analysis.winner, std::nullopt);
  EXPECT_EQ(analysis.recommendation,
            "No winner yet: control is leading, but guardrails have not passed.");
  EXPECT_TRUE(analysis.warnings.empty());
}

TEST(ExperimentAnalysis, DurationLowerIsBetterAndCarriesNoConfidence) {
  // The means are 25000/100 = 250 and 20000/100 = 200. For a duration the lift counts the saving
  // as positive: (250 - 200) / 250 = 0.2. The samples sit exactly on the minimums of 100 each and
  // 200 in total, so no low-sample warning is expected.
  const auto analysis = analyze({row("control", 100, 0, 25000, MetricType::Duration),
                                 row("variant", 100, 0, 20000, MetricType::Duration)});
  ASSERT_EQ(analysis.results.size(), 2u);
  EXPECT_EQ(analysis.results[0].mean_value, 250.0);
  EXPECT_EQ(analysis.results[1].mean_value, 200.0);
  EXPECT_EQ(analysis.results[1].lift, 0.2);
  EXPECT_EQ(analysis.results[0].lift, 0.0);
  // Non-conversion metrics count no conversions: their rate is 0.
  EXPECT_EQ(analysis.results[1].conversion_rate, 0.0);
  // Only counts and sums are available for these types, not the variance that an interval or a
  // test of means would need.
  for (const auto& result : analysis.results) {
    EXPECT_EQ(result.confidence, std::nullopt);
    EXPECT_EQ(result.confidence_interval, std::nullopt);
  }
  EXPECT_EQ(analysis.statistical_significance, std::nullopt);
  EXPECT_EQ(analysis.warnings, std::vector<std::string>{kNonConversion});
  EXPECT_EQ(analysis.winner, std::nullopt);
  EXPECT_EQ(analysis.recommendation,
            "No winner yet: variant is leading, but guardrails have not passed.");

  const auto numeric = analyze({row("control", 100, 0, 25000, MetricType::Numeric),
                                row("variant", 100, 0, 20000, MetricType::Numeric)});
  // The same figures as a numeric metric turn the sign round, (200 - 250) / 250 = -0.2, and make
  // the control the leader, because there the higher mean is better.
  EXPECT_EQ(numeric.results[1].lift, -0.2);
  EXPECT_EQ(numeric.recommendation,
            "No winner yet: control is leading, but guardrails have not passed.");
}

TEST(ExperimentAnalysis, LiftNeedsAUsableBaselineAndTiesGoToTheFirstRow) {
  const auto zero_control = analyze({row("control", 500, 0), row("treatment", 500, 50)});
  // Lift divides by the rate of the control, and a rate of 0 cannot serve as the divisor. Even the
  // control has no lift here, where it would otherwise show 0.
  for (const auto& result : zero_control.results) EXPECT_EQ(result.lift, std::nullopt);
  // The rates still compare: the treatment leads and, past every guardrail, wins.
  EXPECT_EQ(zero_control.winner, "treatment");

  // Both a and b stand at 0.1, ahead of the control at 0.08. The first row after sorting keeps the
  // lead, so the input order of b before a does not matter.
  const auto tie = analyze({row("b", 500, 50), row("a", 500, 50), row("control", 500, 40)});
  EXPECT_EQ(tie.recommendation, "No winner yet: a is leading, but guardrails have not passed.");
}

// Rows without samples have no rate: they lead nothing, and a control without one leaves no
// baseline, so no lift, confidence or p-value either.
TEST(ExperimentAnalysis, VariantsWithoutSamplesCompareWithNothing) {
  struct Case {
    const char* name;
    std::vector<db::AggregatedMetric> rows;
    std::vector<std::string> warnings;
    std::string recommendation;
  };
  // With no samples at all there is no split to judge, so the ratio warning is missing from the
  // first case. With 0 against 500 the split is as uneven as it can be and the warning appears.
  // The treatment then leads without an opponent, but still wins nothing.
  const std::vector<Case> cases = {
      {"no variant has samples",
       {row("control", 0, 0), row("treatment", 0, 0)},
       {kLowSample, kNotSignificant},
       "No winner: no comparable variant results found."},
      {"only the control lacks them",
       {row("control", 0, 0), row("treatment", 500, 50)},
       {kLowSample, kSampleRatio, kNotSignificant},
       "No winner yet: treatment is leading, but guardrails have not passed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto analysis = analyze(c.rows);
    EXPECT_EQ(analysis.warnings, c.warnings);
    EXPECT_EQ(analysis.recommendation, c.recommendation);
    EXPECT_EQ(analysis.winner, std::nullopt);
    EXPECT_EQ(analysis.statistical_significance, std::nullopt);
    // Both rows must be reported even without samples, and the indexing below relies on that.
    ASSERT_EQ(analysis.results.size(), 2u);
    const auto& control = analysis.results[0];
    EXPECT_EQ(control.conversion_rate, std::nullopt);
    EXPECT_EQ(control.mean_value, std::nullopt);
    EXPECT_EQ(control.confidence_interval, std::nullopt);
    for (const auto& result : analysis.results) {
      EXPECT_EQ(result.lift, std::nullopt);
      EXPECT_EQ(result.confidence, std::nullopt);
    }
  }
}

// Rows of one variant add up across buckets; rate and mean come from the totals; the p95 is
// the earliest hour's that has one; the bucket is the latest; other metrics are ignored.
TEST(ExperimentAnalysis, GroupsAddUpTheVariantsBuckets) {
  // The totals are 10 + 30 + 60 = 100 samples, 1 + 9 = 10 conversions and a sum of 50 + 10 = 60,
  // which gives a rate of 0.1 and a mean of 0.6.
  auto newest = row("control", 10, 1, 50, MetricType::Conversion, 5);
  newest.p95_value = 9;
  newest.conversion_rate = 0.9;  // stored figures other than the totals are not used
  newest.mean_value = 100;
  auto middle = row("control", 30, 9, 10, MetricType::Conversion, 4);
  middle.p95_value = 7;
  // The earliest hour has no p95, so the 7 of hour 4 is taken and not the 9 of hour 5. Its missing
  // count and sum add nothing, but its 60 samples still enlarge the divisor.
  auto oldest = row("control", 60, 10, 0, MetricType::Conversion, 3);
  oldest.conversion_count = std::nullopt;
  oldest.sum_value = std::nullopt;
  const auto other = row("control", 1000, 1000, 0, MetricType::Conversion, 5, "other");
  // The rows are passed newest first, so neither the p95 nor the latest bucket can be right by
  // merely taking the last row seen.
  const auto analysis = analyze({newest, other, middle, oldest});
  ASSERT_EQ(analysis.results.size(), 1u);
  const auto& result = analysis.results[0];
  EXPECT_EQ(result.metric_key, "m");
  EXPECT_EQ(result.samples, 100);
  EXPECT_EQ(result.conversion_rate, 0.1);
  EXPECT_EQ(result.mean_value, 0.6);
  EXPECT_EQ(result.p95_value, 7.0);
  EXPECT_EQ(result.time_bucket, hour(5));
}

TEST(ExperimentAnalysis, EveryListedKeyGetsItsOwnAnalysis) {
  // The answer follows the list of keys and not the rows: a repeated key is analysed again, and a
  // key without rows keeps its place with an empty result.
  const auto analyses = analyze_experiment(
      {"m", "missing", "m"}, {row("control", 1000, 100), row("treatment", 1000, 130)});
  ASSERT_EQ(analyses.size(), 3u);
  EXPECT_EQ(analyses[0], analyses[2]);
  // The members not named here keep their defaults, so the comparison also requires that there are
  // no results, no winner and no significance.
  const MetricAnalysis missing{
      .metric_key = "missing",
      .recommendation = "No winner: metric data is missing for the selected window.",
      .warnings = {"Missing metric data for this feature, metric, or analysis window."}};
  EXPECT_EQ(analyses[1], missing);
}

// Beyond 2^31 samples only the answer's sample size is capped: rates, the split and the
// statistics are taken over the real counts.
TEST(ExperimentAnalysis, CountsBeyondThirtyTwoBitsAreNotCappedInTheFigures) {
  const auto analysis =
      analyze({row("control", 3000000000, 300000000), row("treatment", 2200000000, 286000000)});
  ASSERT_EQ(analysis.results.size(), 2u);
  const auto& control = analysis.results[0];
  EXPECT_EQ(control.samples, 3000000000);
  // The cap is the largest signed 32-bit value and is applied by a separate function, so the
  // analysis itself still holds the full count.
  EXPECT_EQ(capped_sample_size(control.samples), 2147483647);
  EXPECT_EQ(control.conversion_rate, 0.1);
  EXPECT_EQ(analysis.results[1].conversion_rate, 0.13);
  // 3.0e9 against 2.2e9 is a 15.4 % deviation from the even split; capped, both would read as
  // 2147483647 and hide it.
  EXPECT_EQ(analysis.warnings, std::vector<std::string>{kSampleRatio});
  // An exact match with the interval of the full counts shows that no narrowing took place before
  // the statistics.
  EXPECT_EQ(control.confidence_interval, wilson_interval(300000000, 3000000000));
}

TEST(ExperimentStatistics, PValueNeedsTrialsAndSpread) {
  // Without trials on one side there is no rate to compare. When all or none converted, the pooled
  // rate is 1 or 0 and the standard error is zero, so z would be 0/0.
  EXPECT_EQ(two_sided_p_value(0, 0, 10, 100), std::nullopt);
  EXPECT_EQ(two_sided_p_value(10, 100, 0, 0), std::nullopt);
  EXPECT_EQ(two_sided_p_value(0, 100, 0, 100), std::nullopt);    // nobody converted
  EXPECT_EQ(two_sided_p_value(100, 100, 50, 50), std::nullopt);  // everybody did
  EXPECT_NEAR(two_sided_p_value(10, 100, 10, 100).value(), 1.0 - 1e-9, 1e-12);
  // Symmetric in the direction of the difference.
  EXPECT_EQ(two_sided_p_value(130, 1000, 100, 1000), two_sided_p_value(100, 1000, 130, 1000));
  // A huge difference stays within [0, 1].
  const double p = two_sided_p_value(1000, 1000, 1, 1000).value();
  // The pooled rate is 1001/2000 and z is about 44.7, so the true p-value is practically zero. The
  // lower bound guards against an approximation slipping just below it.
  EXPECT_GE(p, 0.0);
  EXPECT_LT(p, 1e-12);
}

TEST(ExperimentStatistics, WilsonIntervalStaysWithinZeroAndOne) {
  const auto none = wilson_interval(0, 10);
  // Exact equality is intended: no rounding remainder may push a bound outside the range. With 0
  // of 10 the upper bound is still about 0.28, since ten failures do not prove a rate of zero.
  EXPECT_EQ(none.first, 0.0);
  EXPECT_GT(none.second, 0.0);
  const auto all = wilson_interval(10, 10);
  EXPECT_EQ(all.second, 1.0);
  EXPECT_LT(all.first, 1.0);
}

TEST(ExperimentMetricKeys, SplitsAtCommasTrimsAndDropsEmptyPieces) {
  std::vector<std::string> keys;
  // The function adds to the vector and never clears it, so several parameters can be gathered by
  // calls in a row. Duplicates stay, as the second "a" shows, and the analysis then answers each
  // of them.
  append_metric_keys(" a, ,b ,,", keys);
  append_metric_keys("", keys);
  append_metric_keys("c", keys);
  append_metric_keys("a", keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "a"}));
}

}  // namespace
}  // namespace quorvel::logic::experiment_test
