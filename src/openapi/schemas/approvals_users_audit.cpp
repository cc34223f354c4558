// Components of approvals, roles, teams, users and sign-in, and of the audit analytics answer.
#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

// Audit analytics of a team.

struct AuditAnalyticsResponse {
  static Schema schema() {
    return object()
        .required("totalEvents", i64())
        .required("emergencyActions", i64())
        .required("rollbackEvents", i64())
        .required("rejectionRate", f64())
        .required("approvalLeadTimeHours", f64())
        .required("topChangedFeatures", array_of(ref("AuditAnalyticsTopFeature")))
        // Two lists of one row component: the collector names it twice.
        .required("actionBreakdown", array_of(ref("AuditAnalyticsBreakdownRow")))
        .required("actorBreakdown", array_of(ref("AuditAnalyticsBreakdownRow")))
        .required("recentEvents", array_of(ref("AuditAnalyticsEvent")))
        .required("generatedAt", date_time());
  }
};

struct AuditAnalyticsTopFeature {
  static Schema schema() {
    return object()
        .required("featureId", str())
        .required("featureKey", str())
        .required("changeCount", i64())
        .required("lastChangedAt", date_time());
  }
};

struct AuditAnalyticsBreakdownRow {
  static Schema schema() { return object().required("key", str()).required("count", i64()); }
};

struct AuditAnalyticsEvent {
  static Schema schema() {
    return object()
        .required("id", str())
        .required("activityType", str())
        .required("entityType", str())
        .required("entityId", str())
        .optional("actorName", nullable(str()))
        .required("description", str())
        .required("createdAt", date_time());
  }
};

std::span<const Component> approvals_users_audit_table() {
  static const Component table[] = {
      {"AuditAnalyticsResponse", &AuditAnalyticsResponse::schema},
      {"AuditAnalyticsTopFeature", &AuditAnalyticsTopFeature::schema},
      {"AuditAnalyticsBreakdownRow", &AuditAnalyticsBreakdownRow::schema},
      {"AuditAnalyticsEvent", &AuditAnalyticsEvent::schema},
  };
  return table;
}

}  // namespace quorvel::openapi
