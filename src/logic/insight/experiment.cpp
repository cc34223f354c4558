/*
 * Turns hourly metric rows into one verdict per requested metric key. analyze_experiment sorts the
 * rows into KeyGroups, where add_row sums them per variant, and analyze_metric then works on those
 * totals alone. It builds and sorts the result rows, checks sample sizes, picks a control and a
 * leader, fills in lift and confidence, and writes the recommendation last because that depends on
 * all the earlier steps. The two statistical functions are also callable on their own and hold no
 * state.
 */
#include "logic/insight/experiment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/saturating.hpp"
#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// The normal quantile for a two-sided 95 % interval. It belongs with kConfidenceThreshold and
// kConfidencePercent: changing one alone would make intervals, verdicts and warning texts speak of
// different levels.
constexpr double kZ = 1.96;
constexpr double kZSquared = kZ * kZ;
constexpr std::int64_t kMinSamplePerVariant = 100;
constexpr std::int64_t kMinSampleTotal = 200;
constexpr double kSampleRatioTolerance = 0.15;
constexpr double kConfidenceThreshold = 0.95;
constexpr int kConfidencePercent = 95;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kSqrt2 = 1.4142135623730951;

constexpr std::string_view kControlName = "control";
constexpr std::string_view kNoDataWarning =
    "Missing metric data for this feature, metric, or analysis window.";
constexpr std::string_view kNoDataRecommendation =
    "No winner: metric data is missing for the selected window.";
constexpr std::string_view kOneVariantWarning =
    "Need at least two variants before experiment comparison is meaningful.";
constexpr std::string_view kSampleRatioWarning =
    "Sample-ratio mismatch: observed samples differ materially from an even split.";
constexpr std::string_view kNonConversionWarning =
    "Confidence unavailable: numeric and duration metrics need variance data before statistical "
    "winner recommendation.";
constexpr std::string_view kNoLeaderRecommendation =
    "No winner: no comparable variant results found.";

std::string low_sample_warning() {
  return fmt::format(
      "Low sample size: need at least {} samples per variant and {} total before recommending a "
      "winner.",
      kMinSamplePerVariant, kMinSampleTotal);
}

std::string not_significant_warning() {
  return fmt::format("Confidence below {}%: treat current leader as directional only.",
                     kConfidencePercent);
}

// n x rate rounded half away from zero; saturated to 64 bits, NaN as 0.
std::int64_t success_count(std::int64_t n, double rate) {
  // Rounding recovers the whole count from a rate that was itself a division: 29 of 100 gives
  // 0.29, and 100 x 0.29 is 28.999999999999996 in doubles, which a bare cast would turn into 28.
  const double x = std::round(static_cast<double>(n) * rate);
  if (std::isnan(x)) return 0;
  // 2^63 is the first double past the range.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly below, unlike the upper test, because -2^63 itself fits in 64 bits. Casting a double
  // outside the range would be undefined behaviour.
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Running totals of one variant over the window; means and rates are derived from them only once
// all rows are in.
struct VariantGroup {
  std::optional<std::string> variant;
  db::MetricType type = db::MetricType::Numeric;
  std::int64_t samples = 0;
  std::int64_t conversions = 0;
  double value_sum = 0;
  std::optional<double> p95;
  Timestamp latest_bucket;
};

// The groups of one metric key in the order their first rows came, found by variant.
struct KeyGroups {
  // The maps hold indexes into this vector, not pointers, because push_back may move the groups.
  // For the same reason the reference from group_of holds only until the next call that adds a
  // group.
  std::vector<VariantGroup> groups;
  std::unordered_map<std::string, std::size_t> named;
  std::optional<std::size_t> unnamed;

  VariantGroup& group_of(const db::AggregatedMetric& row) {
    auto add = [&]() -> std::size_t {
      // Only identity, type and bucket come from the first row. Its counts stay at zero here,
      // since add_row adds that same row straight afterwards.
      groups.push_back(
          {.variant = row.variant, .type = row.metric_type, .latest_bucket = row.time_bucket});
      return groups.size() - 1;
    };
    // Rows without a variant form a group of their own and are not merged with a variant named
    // "control".
    if (!row.variant) {
      if (!unnamed) unnamed = add();
      return groups[*unnamed];
    }
    auto found = named.find(*row.variant);
    // add() runs only for a name not seen before, so the group and its index entry are created
    // together.
    if (found == named.end()) found = named.emplace(*row.variant, add()).first;
    return groups[found->second];
  }
};

void add_row(VariantGroup& group, const db::AggregatedMetric& row) {
  // Saturating, so a huge total stops at the 64-bit limit instead of overflowing, which is
  // undefined for signed integers.
  group.samples = saturating_add(group.samples, row.sample_size);
  if (row.conversion_count) {
    group.conversions = saturating_add(group.conversions, *row.conversion_count);
  }
  if (row.sum_value) group.value_sum += *row.sum_value;
  // Rows come newest first, so the p95 that stays is the earliest hour's that has one.
  if (row.p95_value) group.p95 = row.p95_value;
  group.latest_bucket = std::max(group.latest_bucket, row.time_bucket);
}

// The view points into the row's own string, so it is valid only while the row stays in place.
std::string_view sort_name(const MetricResultResponse& row) {
  return row.variant ? std::string_view(*row.variant) : kControlName;
}

MetricAnalysis missing_data(const std::string& key) {
  return MetricAnalysis{.metric_key = key,
                        .recommendation = std::string(kNoDataRecommendation),
                        .warnings = {std::string(kNoDataWarning)}};
}

// Builds the analysis of one key from its totals. The rows are sorted before control and leader
// are chosen, because both are kept as indexes and a later reordering would make them point at
// other variants.
MetricAnalysis analyze_metric(const std::string& key, const KeyGroups& key_groups) {
  if (key_groups.groups.empty()) return missing_data(key);
  // Metrics of several teams may share a key: the first row's type governs it.
  const db::MetricType type = key_groups.groups.front().type;
  const bool conversion = type == db::MetricType::Conversion;

  MetricAnalysis analysis{.metric_key = key};
  auto& rows = analysis.results;
  rows.reserve(key_groups.groups.size());
  for (const auto& group : key_groups.groups) {
    MetricResultResponse row{.metric_key = key,
                             .variant = group.variant,
                             .samples = group.samples,
                             .p95_value = group.p95,
                             .time_bucket = group.latest_bucket};
    // Without samples the mean and rate stay empty, which keeps the variant from leading and from
    // getting a lift or confidence.
    if (group.samples >= 1) {
      // Over the totals, so that buckets and environments weigh by their samples.
      const auto samples = static_cast<double>(group.samples);
      row.mean_value = group.value_sum / samples;
      // For example, 10 of 100 in one hour and 1 of 2 in another give 11 / 102, about 0.108, where
      // averaging the two rates would give 0.30.
      row.conversion_rate = static_cast<double>(group.conversions) / samples;
    }
    rows.push_back(std::move(row));
  }
  // Stable, so an unnamed variant and one named "control", which share a sort name, keep their
  // order of arrival.
  std::ranges::stable_sort(rows, {}, sort_name);

  // Sample guardrails.
  std::int64_t total = 0;
  bool every_variant_sampled = true;
  for (const auto& row : rows) {
    total = saturating_add(total, row.samples);
    every_variant_sampled = every_variant_sampled && row.samples >= kMinSamplePerVariant;
  }
  // Both conditions are needed: 100 and 100 pass, while 99 and 500 fail on the smaller variant
  // despite the larger total.
  const bool sufficient = total >= kMinSampleTotal && every_variant_sampled;
  if (!sufficient) analysis.warnings.push_back(low_sample_warning());
  if (rows.size() == 1) {
    analysis.warnings.emplace_back(kOneVariantWarning);
  } else if (total >= kMinSampleTotal) {
    const double expected = static_cast<double>(total) / static_cast<double>(rows.size());
    // With 100 and 140 samples the even share is 120, and both are off by 20 / 120, about 0.167,
    // so the warning is given. The division is sound because the total is at least 200 here.
    const bool mismatch = std::ranges::any_of(rows, [&](const MetricResultResponse& row) {
      return std::abs(static_cast<double>(row.samples) - expected) / expected >
             kSampleRatioTolerance;
    });
    if (mismatch) analysis.warnings.emplace_back(kSampleRatioWarning);
  }

  // The control: the unnamed variant or "control" in any letter case, else the first row.
  std::size_t control = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].variant || text::iequals_ascii(*rows[i].variant, kControlName)) {
      control = i;
      break;
    }
  }
  const auto& control_row = rows[control];
  // The 0 for a control without a rate never reaches a test: both uses below first check that the
  // rate exists.
  const std::int64_t control_successes =
      control_row.conversion_rate ? success_count(control_row.samples, *control_row.conversion_rate)
                                  : 0;

  // The one figure that ranks variants and feeds the lift, empty for a variant without samples.
  auto compared = [&](const MetricResultResponse& row) {
    return conversion ? row.conversion_rate : row.mean_value;
  };
  const bool lower_is_better = type == db::MetricType::Duration;

  // The leader; the first of equals in sorted order. A NaN is neither better nor worse than
  // anything, so it leads nothing.
  std::optional<std::size_t> leader;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto value = compared(rows[i]);
    if (!value || std::isnan(*value)) continue;
    if (!leader) {
      leader = i;
      continue;
    }
    // Safe to dereference, as a row becomes leader only after its value was found present.
    const double best = *compared(rows[*leader]);
    if (lower_is_better ? *value < best : *value > best) leader = i;
  }

  // Lift against the control.
  if (const auto baseline = compared(control_row); baseline && std::abs(*baseline) >= kEpsilon) {
    // A control value that is missing, NaN or practically zero skips this loop and leaves every
    // lift empty, which avoids dividing by zero.
    for (auto& row : rows) {
      const auto value = compared(row);
      if (!value) continue;
      // Positive means better in both directions: a duration falling from 200 to 150 gives 0.25,
      // and a rate rising from 0.10 to 0.12 gives 0.2.
      row.lift =
          lower_is_better ? (*baseline - *value) / *baseline : (*value - *baseline) / *baseline;
    }
  }

  std::optional<double> p_value;
  if (conversion) {
    for (auto& row : rows) {
      if (!row.conversion_rate) continue;
      const std::int64_t successes = success_count(row.samples, *row.conversion_rate);
      if (row.samples >= 1) row.confidence_interval = wilson_interval(successes, row.samples);
      if (control_row.conversion_rate) {
        if (auto p =
                two_sided_p_value(successes, row.samples, control_successes, control_row.samples)) {
          // The control is tested against itself here too, with z = 0, so its confidence comes out
          // at about 0.
          row.confidence = 1.0 - *p;
        }
      }
    }
    // When the control leads there is nothing to test, so p_value stays empty and no winner can be
    // named.
    if (leader && *leader != control && control_row.conversion_rate) {
      const auto& lead = rows[*leader];
      p_value = two_sided_p_value(success_count(lead.samples, *lead.conversion_rate), lead.samples,
                                  control_successes, control_row.samples);
    }
    analysis.statistical_significance = p_value;
  } else {
    analysis.warnings.emplace_back(kNonConversionWarning);
  }
  // A missing p-value counts as not significant. A p of 0.04 gives 0.96 and passes; 0.13 gives
  // 0.87 and does not.
  const bool significant = p_value && 1.0 - *p_value >= kConfidenceThreshold;
  // A single variant is left out because it already has its own warning.
  if (conversion && rows.size() >= 2 && !significant) {
    analysis.warnings.push_back(not_significant_warning());
  }

  // The verdict.
  auto leading_text = [](std::string_view name) {
    return fmt::format("No winner yet: {} is leading, but guardrails have not passed.", name);
  };
  if (!leader) {
    analysis.recommendation = std::string(kNoLeaderRecommendation);
  } else if (sufficient && significant && rows[*leader].variant) {
    // The control cannot get here, since a p-value exists only when another row leads. An unnamed
    // variant can lead without being the control, as when "Control" sorts before it; having no
    // name to report, it takes the branch below.
    analysis.winner = rows[*leader].variant;
    analysis.recommendation =
        fmt::format("Recommend {}: minimum sample size passed and confidence is {:.1f}%.",
                    *rows[*leader].variant, (1.0 - *p_value) * 100.0);
  } else {
    analysis.recommendation = leading_text(sort_name(rows[*leader]));
  }
  return analysis;
}

}  // namespace

std::vector<MetricAnalysis> analyze_experiment(const std::vector<std::string>& metric_keys,
                                               const std::vector<db::AggregatedMetric>& rows) {
  std::unordered_map<std::string, KeyGroups> by_key;
  // A key listed twice shares one entry, and every requested key has one even without rows, so the
  // at() below cannot throw.
  for (const auto& key : metric_keys) by_key.try_emplace(key);
  for (const auto& row : rows) {
    auto found = by_key.find(row.metric_key);
    if (found == by_key.end()) continue;
    add_row(found->second.group_of(row), row);
  }
  std::vector<MetricAnalysis> analyses;
  analyses.reserve(metric_keys.size());
  for (const auto& key : metric_keys) analyses.push_back(analyze_metric(key, by_key.at(key)));
  return analyses;
}

void append_metric_keys(std::string_view value, std::vector<std::string>& keys) {
  // Each pass takes the text up to the next comma: " a,,b " adds "a" and "b". Keys already in the
  // list stay, and duplicates are not removed.
  while (true) {
    const auto comma = value.find(',');
    const auto piece = text::trim(value.substr(0, comma));
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Needs n of at least 1, since it divides by it, and x between 0 and n. For 0 of 100, centre and
// margin are both about 0.0185, giving roughly 0 to 0.037, where a plain normal interval would
// have no width.
std::pair<double, double> wilson_interval(std::int64_t x, std::int64_t n) {
  const auto trials = static_cast<double>(n);
  const double rate = static_cast<double>(x) / trials;
  const double denominator = 1.0 + kZSquared / trials;
  const double centre = (rate + kZSquared / (2.0 * trials)) / denominator;
  const double margin =
      kZ * std::sqrt(rate * (1.0 - rate) / trials + kZSquared / (4.0 * trials * trials)) /
      denominator;
  // The bounds also absorb rounding that would push an end slightly past 0 or 1.
  return {std::max(centre - margin, 0.0), std::min(centre + margin, 1.0)};
}

std::optional<double> two_sided_p_value(std::int64_t x, std::int64_t n, std::int64_t x_c,
                                        std::int64_t n_c) {
  if (n < 1 || n_c < 1) return std::nullopt;
  const auto successes = static_cast<double>(x);
  const auto trials = static_cast<double>(n);
  const auto control_successes = static_cast<double>(x_c);
  const auto control_trials = static_cast<double>(n_c);
  // The pooled rate assumes both sides share one rate. For 30 of 200 against 20 of 200 it is
  // 0.125, the standard error is about 0.033, z about 1.51 and p about 0.13.
  const double pooled = (successes + control_successes) / (trials + control_trials);
  const double se = std::sqrt(pooled * (1.0 - pooled) * (1.0 / trials + 1.0 / control_trials));
  // The error is zero when neither side has a success or every trial succeeded. The negated
  // comparison also catches NaN, which the square root gives if the counts push the pooled rate
  // above 1.
  if (!(se > kEpsilon)) return std::nullopt;
  const double z = (successes / trials - control_successes / control_trials) / se;
  // erf by Abramowitz and Stegun 7.1.26.
  constexpr double a1 = 0.254829592;
  constexpr double a2 = -0.284496736;
  constexpr double a3 = 1.421413741;
  constexpr double a4 = -1.453152027;
  constexpr double a5 = 1.061405429;
  // Taking the absolute value makes the test two-sided: a variant equally far below the control
  // gets the same p.
  const double u = std::abs(z) / kSqrt2;
  const double t = 1.0 / (1.0 + 0.3275911 * u);
  const double poly = ((((a5 * t + a4) * t + a3) * t + a2) * t + a1) * t;
  const double erf = 1.0 - poly * std::exp(-u * u);
  const double p = 2.0 * (1.0 - 0.5 * (1.0 + erf));
  // The polynomial is an approximation, so the result is held to the range of a probability.
  return std::clamp(p, 0.0, 1.0);
}

}  // namespace quorvel::logic
