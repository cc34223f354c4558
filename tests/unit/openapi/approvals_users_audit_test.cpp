#include <gtest/gtest.h>

#include "openapi/components.hpp"
#include "openapi/registry.hpp"
#include "unit/openapi/component_probe.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::approvals_users_audit_test {
namespace {

using namespace probe;

TEST(ApprovalsUsersAuditSchemaTest, AuditAnalyticsShapes) {
  expect_shapes({
      {"AuditAnalyticsResponse",
       {"actionBreakdown", "actorBreakdown", "approvalLeadTimeHours", "emergencyActions",
        "generatedAt", "recentEvents", "rejectionRate", "rollbackEvents", "topChangedFeatures",
        "totalEvents"},
       {"totalEvents", "emergencyActions", "rollbackEvents", "rejectionRate",
        "approvalLeadTimeHours", "topChangedFeatures", "actionBreakdown", "actorBreakdown",
        "recentEvents", "generatedAt"}},
      {"AuditAnalyticsTopFeature",
       {"changeCount", "featureId", "featureKey", "lastChangedAt"},
       {"featureId", "featureKey", "changeCount", "lastChangedAt"}},
      {"AuditAnalyticsBreakdownRow", {"count", "key"}, {"key", "count"}},
      {"AuditAnalyticsEvent",
       {"activityType", "actorName", "createdAt", "description", "entityId", "entityType", "id"},
       {"id", "activityType", "entityType", "entityId", "description", "createdAt"}},
  });
  expect_properties({
      {"AuditAnalyticsResponse", "rejectionRate", R"({"type":"number","format":"double"})"},
      {"AuditAnalyticsResponse", "actorBreakdown",
       R"({"type":"array","items":{"$ref":"#/components/schemas/AuditAnalyticsBreakdownRow"}})"},
      {"AuditAnalyticsEvent", "actorName", R"({"type":["string","null"]})"},
      {"AuditAnalyticsEvent", "entityId", R"({"type":"string"})"},
  });
}

// Two properties refer to one row component: the collector lists it twice, the registry once.
TEST(ApprovalsUsersAuditSchemaTest, ACollectorWithARepeatedReference) {
  expect_collectors({
      {"AuditAnalyticsResponse",
       {"AuditAnalyticsTopFeature", "AuditAnalyticsBreakdownRow", "AuditAnalyticsBreakdownRow",
        "AuditAnalyticsEvent"}},
      {"AuditAnalyticsBreakdownRow", {}},
  });
  ComponentRegistry registry;
  registry.add(catalogue(), *catalogue().find("AuditAnalyticsResponse"));
  EXPECT_EQ(registry.size(), 4u);
  EXPECT_TRUE(registry.contains("AuditAnalyticsBreakdownRow"));
}

}  // namespace
}  // namespace quorvel::openapi::approvals_users_audit_test
