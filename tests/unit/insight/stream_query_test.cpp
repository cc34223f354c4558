// The query of a dashboard stream: its kinds under their three names, the decoding of every
// key, and what refuses a query before any upgrade.
#include <gtest/gtest.h>

#include <string_view>

#include "rest/insight/stream/stream_query.hpp"

namespace quorvel::rest::stream::stream_query_test {
namespace {

TEST(StreamKinds, EveryKindUnderItsThreeNamesAndNoOther) {
  const std::pair<std::string_view, StreamKind> cases[] = {
      {"evaluationSummary", StreamKind::EvaluationSummary},
      {"evaluation_summary", StreamKind::EvaluationSummary},
      {"evaluation-summary", StreamKind::EvaluationSummary},
      {"evaluationRates", StreamKind::EvaluationRates},
      {"evaluations-by-feature", StreamKind::EvaluationsByFeature},
      {"evaluation_dashboard", StreamKind::EvaluationDashboard},
      {"system-metrics", StreamKind::SystemMetrics},
      {"recentActivities", StreamKind::RecentActivities},
      {"feature_growth", StreamKind::FeatureGrowth},
      {"approval-requests", StreamKind::ApprovalRequests},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(parse_stream_kind(name), kind) << name;
  }
  for (std::string_view name : {"EvaluationSummary", "", "evaluation summary", "approvalrequests",
                                "systemMetrics ", "evaluation-Summary"}) {
    EXPECT_FALSE(parse_stream_kind(name).has_value()) << name;
  }
  EXPECT_EQ(stream_kind_name(StreamKind::EvaluationsByFeature), "evaluationsByFeature");
  EXPECT_EQ(stream_kind_name(StreamKind::ApprovalRequests), "approvalRequests");
}

TEST(StreamQueryDecoding, ReadsEveryKeyByItsRule) {
  auto query = decode_stream_query(
      "stream=recent%2Dactivities&teamId=abc&featureKey=a+b&environmentId=&clientId=c"
      "&period=7d&intervalMinutes=%2B7&fromTime=2025-03-01T00:00:00%2B02:00&toTime=t"
      "&durationHours=-3&offset=-5&limit=9223372036854775807&interval=day&statuses=a,b"
      "&activityTypes=a,%20b,,c&excludeTypes=,%20,&entityType=&entityId=e&actorId=x"
      "&fromDate=f&toDate=g&token=secret&unknown=1&unknown=2");
  ASSERT_TRUE(query.has_value()) << query.error();
  EXPECT_EQ(query->stream, "recent-activities");
  EXPECT_EQ(query->teamId, "abc");
  EXPECT_EQ(query->featureKey, "a b");
  EXPECT_EQ(query->environmentId, "");  // given empty: present, not absent
  EXPECT_EQ(query->period, "7d");
  EXPECT_EQ(query->intervalMinutes, 7);
  EXPECT_EQ(query->fromTime, "2025-03-01T00:00:00+02:00");
  EXPECT_EQ(query->durationHours, -3);
  EXPECT_EQ(query->offset, -5);
  EXPECT_EQ(query->limit, 9223372036854775807LL);
  EXPECT_EQ(query->statuses, "a,b");  // split by its loader, not here
  EXPECT_EQ(query->activityTypes, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(query->excludeTypes.has_value());  // nothing left: absent
  EXPECT_EQ(query->entityType, "");
  EXPECT_EQ(query->toDate, "g");
}

TEST(StreamQueryDecoding, AbsentKeysStayAbsent) {
  auto query = decode_stream_query("stream=");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->stream, "");
  EXPECT_EQ(*query, StreamQuery{});
}

TEST(StreamQueryDecoding, RefusesWhatCannotBeRead) {
  for (std::string_view raw : {
           "",                   // no query at all
           "teamId=a",           // no stream
           "stream=a&stream=a",  // a key twice, even alike
           "stream=a&teamId=x&teamId=x", "stream=a&limit=abc",
           "stream=a&limit=", "stream=a&limit=+", "stream=a&limit=1.0",
           "stream=a&limit=%201",                  // no white space
           "stream=a&offset=9223372036854775808",  // beyond 64 bits
           "stream=a&intervalMinutes=3000000000",  // beyond 32 bits
           "stream=a&durationHours=0x10",
           "stream=a&teamId=%zz",  // a broken escape
           "stream=%ff",           // not UTF-8
       }) {
    EXPECT_FALSE(decode_stream_query(raw).has_value()) << raw;
  }
  // The extremes of each type are in range.
  EXPECT_TRUE(decode_stream_query("stream=a&offset=-9223372036854775808").has_value());
  EXPECT_TRUE(decode_stream_query("stream=a&intervalMinutes=-2147483648").has_value());
}

}  // namespace
}  // namespace quorvel::rest::stream::stream_query_test
