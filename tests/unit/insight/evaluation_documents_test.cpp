// The evaluation documents of the dashboards: keys in their fixed order with every key written,
// numbers in their shortest form with integral values keeping ".0", non-finite numbers as null,
// the two "+00:00" instants as given and the others ending in "Z", and the rates rounded half
// away from zero to two decimals.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "rest/insight/dashboards/evaluation_documents.hpp"

namespace quorvel::rest::evaluation_documents_test {
namespace {

// NaN compares unequal even to itself, so tests using it check the written text or call std::isnan
// instead of EXPECT_EQ on the number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Meant for literals known to be valid: the parse result is unwrapped without a check.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

TEST(EvaluationDocuments, SystemTotalsKeepTheirKeyOrderAndTheGivenGeneratedAt) {
  // The count 9'000'000'000 does not fit in 32 bits, so a narrowed field or writer would show up
  // here. The generated_at member is a text, so its six fraction digits and its offset must reach
  // the document unchanged.
  const SystemMetricsResponse metrics{
      .total_features = 12,
      .active_clients = 3,
      .total_clients = 4,
      .evaluations_today = 9'000'000'000,
      .evaluations_yesterday = 0,
      .success_rate = 66.67,
      .total_evaluations_7d = 3,
      .successful_evaluations_7d = 2,
      .generated_at = "2025-03-01T14:05:09.123456+00:00",
  };
  // The whole document is compared as one string, which pins the key order and the absence of
  // spaces as well as the values.
  EXPECT_EQ(serialize_system_metrics(metrics).value(),
            R"({"totalFeatures":12,"activeClients":3,"totalClients":4,)"
            R"("evaluationsToday":9000000000,"evaluationsYesterday":0,"successRate":66.67,)"
            R"("totalEvaluations7d":3,"successfulEvaluations7d":2,)"
            R"("generatedAt":"2025-03-01T14:05:09.123456+00:00"})");
}

TEST(EvaluationDocuments, NumbersAreShortestWithIntegralValuesKeepingOneDecimal) {
  struct Case {
    double value;
    const char* written;
  };
  // 100.0 and 0.0 must keep their decimal, while 66.67 must not grow digits such as
  // 66.670000000000002. JSON has no spelling for NaN or the infinities, hence null for all three.
  const Case cases[] = {
      {100.0, "100.0"}, {0.0, "0.0"},   {12.5, "12.5"},      {66.67, "66.67"},     {33.33, "33.33"},
      {0.1, "0.1"},     {kNaN, "null"}, {kInfinity, "null"}, {-kInfinity, "null"},
  };
  for (const Case& c : cases) {
    // One value goes into both rates, so each case checks both places where a rate is written. The
    // unset counts come out as 0 and the unset key as null.
    const EvaluationSummaryResponse summary{.success_rate = c.value, .cache_hit_rate = c.value};
    EXPECT_EQ(serialize_evaluation_summary(summary).value(),
              std::string(R"({"totalEvaluations":0,"successfulEvaluations":0,)") +
                  R"("cachedEvaluations":0,"uniqueUsers":0,"topFeatureKey":null,"successRate":)" +
                  c.written + R"(,"cacheHitRate":)" + c.written + "}")
        << c.value;
  }
}

TEST(EvaluationDocuments, SummaryWritesItsTopFlagEscaped) {
  // The key holds quotes and a line break, which must be escaped in the output. In the raw string
  // below, \" and \n are therefore two characters each, as they stand in the JSON text.
  const EvaluationSummaryResponse summary{
      .total_evaluations = 8,
      .successful_evaluations = 1,
      .cached_evaluations = 8,
      .unique_users = 2,
      .top_feature_key = "new \"checkout\"\n",
      .success_rate = 12.5,
      .cache_hit_rate = 100.0,
  };
  EXPECT_EQ(serialize_evaluation_summary(summary).value(),
            R"({"totalEvaluations":8,"successfulEvaluations":1,"cachedEvaluations":8,)"
            R"("uniqueUsers":2,"topFeatureKey":"new \"checkout\"\n","successRate":12.5,)"
            R"("cacheHitRate":100.0})");
}

TEST(EvaluationDocuments, ATextThatIsNotUtf8IsASerializationFailure) {
  // The byte 0xFF occurs nowhere in UTF-8, and the 0xC3 used below opens a two-byte sequence that
  // then breaks off. An invalid byte and a truncated character must both fail, in the summary as
  // well as in a page item.
  const EvaluationSummaryResponse summary{.top_feature_key = std::string("bad\xff")};
  EXPECT_FALSE(serialize_evaluation_summary(summary).has_value());
  const EvaluationsByFeatureResponse page{.items = {{.feature_key = std::string("\xc3")}}};
  EXPECT_FALSE(serialize_evaluations_by_feature(page).has_value());
}

TEST(EvaluationDocuments, RateSeriesIsOneArrayOfBuckets) {
  // No buckets still give an array, so a reader of the document never has to handle null here.
  EXPECT_EQ(serialize_evaluation_rate_bucket({}).value(), "[]");
  // These initializers are positional: bucket, evaluations, successes, prior assignments, success
  // rate, cache hit rate. Swapping two members of the same type in the struct would still compile
  // and would change what these rows say.
  const std::vector<EvaluationRateResponse> rates = {
      {"2025-03-01T10:00:00+00:00", 3, 2, 0, 66.67, 0.0},
      {"2025-03-01T10:15:00+00:00", 8, 1, 8, 12.5, 100.0},
  };
  EXPECT_EQ(serialize_evaluation_rate_bucket(rates).value(),
            R"([{"timeBucket":"2025-03-01T10:00:00+00:00","evaluationCount":3,"successCount":2,)"
            R"("priorAssignmentCount":0,"successRate":66.67,"cacheHitRate":0.0},)"
            R"({"timeBucket":"2025-03-01T10:15:00+00:00","evaluationCount":8,"successCount":1,)"
            R"("priorAssignmentCount":8,"successRate":12.5,"cacheHitRate":100.0}])");
}

TEST(EvaluationDocuments, SummaryAndSeriesAppendAfterOtherJson) {
  // The append functions add to the text already in the buffer and must neither clear it nor write
  // separators: the braces, the keys and the comma between the two parts come from the caller.
  std::string out = R"({"rates":)";
  ASSERT_TRUE(append_evaluation_rate_series(out, {}));
  out += R"(,"summary":)";
  ASSERT_TRUE(append_evaluation_summary(out, {}));
  out += "}";
  EXPECT_EQ(out, R"({"rates":[],"summary":{"totalEvaluations":0,"successfulEvaluations":0,)"
                 R"("cachedEvaluations":0,"uniqueUsers":0,"topFeatureKey":null,)"
                 R"("successRate":0.0,"cacheHitRate":0.0}})");
}

TEST(EvaluationDocuments, PerFlagPageWritesItemsThenMetaWithInstantsInZ) {
  // The three instants cover each fraction length: 250 milliseconds are written with three digits,
  // a whole second with none and microseconds with six. The last one is read from a "+00:00" text
  // and still comes out with Z. Offset and total lie beyond 32 bits.
  const EvaluationsByFeatureResponse page{
      .items =
          {
              {"checkout", 4, 4, 2, 3, at("2025-03-01T14:05:09.250Z")},
              {"search", 2, 1, 0, 1, at("2025-03-01T00:00:00Z")},
              {"banner", 1, 1, 0, 0, at("2025-03-01T14:05:09.123456+00:00")},
          },
      .offset = 3'000'000'000,
      .limit = 50,
      .total = 3'000'000'003,
  };
  EXPECT_EQ(
      serialize_evaluations_by_feature(page).value(),
      R"({"items":[)"
      R"({"featureKey":"checkout","totalEvaluations":4,"successfulEvaluations":4,)"
      R"("cachedEvaluations":2,"uniqueUsers":3,"lastEvaluatedAt":"2025-03-01T14:05:09.250Z"},)"
      R"({"featureKey":"search","totalEvaluations":2,"successfulEvaluations":1,)"
      R"("cachedEvaluations":0,"uniqueUsers":1,"lastEvaluatedAt":"2025-03-01T00:00:00Z"},)"
      R"({"featureKey":"banner","totalEvaluations":1,"successfulEvaluations":1,)"
      R"("cachedEvaluations":0,"uniqueUsers":0,)"
      R"("lastEvaluatedAt":"2025-03-01T14:05:09.123456Z"}],)"
      R"("meta":{"offset":3000000000,"limit":50,"total":3000000003}})");
  // An empty page keeps both of its parts, with an empty items array and a full meta object.
  EXPECT_EQ(serialize_evaluations_by_feature({.limit = 1}).value(),
            R"({"items":[],"meta":{"offset":0,"limit":1,"total":0}})");
}

TEST(EvaluationRates, RoundHalfAwayFromZeroToTwoDecimals) {
  struct Case {
    double percent;
    double rounded;
  };
  // 0.125 is exact in binary and so a true half at two decimals: rounding half to even would give
  // 0.12, while the rule here gives 0.13. 0.005 likewise goes up to 0.01, and 99.994 stays below
  // its half and becomes 99.99.
  const Case cases[] = {
      {200.0 / 3.0, 66.67}, {100.0 / 3.0, 33.33}, {12.5, 12.5},  {100.0, 100.0},
      {0.0, 0.0},           {0.125, 0.13},        {0.005, 0.01}, {99.994, 99.99},
  };
  // The comparison is exact, so the result must be the very double that the two-decimal literal
  // denotes.
  for (const Case& c : cases) EXPECT_EQ(round_rate(c.percent), c.rounded) << c.percent;
  EXPECT_TRUE(std::isnan(round_rate(kNaN)));
}

TEST(EvaluationRates, BucketRatesComeFromTheirCounts) {
  struct Case {
    std::int64_t evaluations;
    std::int64_t successes;
    std::int64_t prior;
    double success_rate;
    double cache_hit_rate;
  };
  // Two successes in three evaluations give 66.67 and one prior assignment in three gives 33.33. A
  // count of 0 must give 0.0 and not the NaN of 0/0, and a count of -1 also gives 0.0 for both
  // rates instead of -200.
  const Case cases[] = {
      {3, 2, 1, 66.67, 33.33}, {8, 1, 8, 12.5, 100.0}, {3, 3, 0, 100.0, 0.0},
      {5, 0, 0, 0.0, 0.0},     {0, 0, 0, 0.0, 0.0},    {-1, 2, 2, 0.0, 0.0},
  };
  const Timestamp bucket = at("2025-03-01T10:15:00Z");
  for (const Case& c : cases) {
    const auto rates = percent_rate({{bucket, c.evaluations, c.successes, c.prior}});
    // The size is asserted first because the next check indexes the result.
    ASSERT_EQ(rates.size(), 1u);
    // The bucket was read from a text ending in Z, yet the response carries it with "+00:00".
    EXPECT_EQ(rates[0],
              (EvaluationRateResponse{"2025-03-01T10:15:00+00:00", c.evaluations, c.successes,
                                      c.prior, c.success_rate, c.cache_hit_rate}))
        << c.evaluations << "/" << c.successes;
  }
  // The order of the rows is kept.
  const auto series = percent_rate({{at("2025-03-01T11:00:00Z"), 1, 1, 0}, {bucket, 1, 0, 0}});
  // The later bucket was put in first, so a function that sorted by time would fail the two checks
  // below.
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].time_bucket, "2025-03-01T11:00:00+00:00");
  EXPECT_EQ(series[1].time_bucket, "2025-03-01T10:15:00+00:00");
}

TEST(EvaluationRates, SummaryRoundsBothPercentagesAndKeepsTheRest) {
  // The percentages arrive unrounded from the stats, so 200/3 has to become 66.67 on the way into
  // the response, and 100/3 has to become 33.33.
  const db::EvaluationStats stats{
      .total_evaluations = 3,
      .successful_evaluations = 2,
      .cached_evaluations = 1,
      .unique_users = 2,
      .success_rate = 200.0 / 3.0,
      .cache_hit_rate = 100.0 / 3.0,
      .top_feature_key = "checkout",
  };
  EXPECT_EQ(evaluation_summary_response(stats),
            (EvaluationSummaryResponse{3, 2, 1, 2, "checkout", 66.67, 33.33}));
  // A percentage the database could not compute stays not-a-number and is written as null.
  const auto summary = evaluation_summary_response({.success_rate = kNaN});
  // Only the fragment with the rate is searched for, which keeps this check independent of the
  // other members.
  EXPECT_NE(serialize_evaluation_summary(summary).value().find(R"("successRate":null)"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::rest::evaluation_documents_test
