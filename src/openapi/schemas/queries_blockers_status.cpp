// Components that no request or answer type supplies: the query objects of the list and
// analytics reads, the delete-blocker unions, the bulk flag action body and answer, the
// dependency impact answer, and the scheduled-change status words.
#include "openapi/schemas/tables.hpp"

#include <string>
#include <utility>

namespace quorvel::openapi {
namespace {

// Builds OpenAPI component schemas in code and publishes them as one table of names and functions.
// Each struct is just a holder for a static schema() that chains required and optional properties
// onto a fresh object and returns it by value. The optional_* helpers wrap a plain type in
// nullable, so a filter made with them may be left out or sent as null, and paged appends the two
// paging fields. Nothing is built until a function in the table is called, and the functions share
// no state.
Schema optional_i64() { return nullable(i64()); }
Schema optional_str() { return nullable(str()); }
Schema optional_bool() { return nullable(boolean()); }

// offset and limit, last in every paged query.
Schema paged(Schema query) {
  // The query arrives by value, so moving from it uses up this function's own copy. Both fields
  // are appended after whatever the caller has already added, which is why paged normally wraps
  // the finished chain.
  return std::move(query).optional("offset", optional_i64()).optional("limit", optional_i64());
}

// One kind of delete blocker: how many, which ones, and the one word naming the kind.
Schema blocker(std::string_view kind, std::string list, Schema items, std::string description) {
  // Two kinds may share a list name, as pipelines and clients both use names, so the one-word enum
  // on kind is what keeps the alternatives of a one_of apart. An answer with count 2, two names
  // and kind clients fits the clients blocker and fails the pipelines one. Each new blocker
  // therefore needs a kind that its union does not use yet.
  return object()
      .required("count", i64())
      .required(std::move(list), array_of(std::move(items)))
      .required("kind", string_enum({kind}))
      .describe(std::move(description));
}

}  // namespace

// Paging alone, over an empty object. From here on the structs sit outside the unnamed namespace,
// so their names must not be given to a different type in quorvel::openapi in another source file.
struct PaginationQuery {
  static Schema schema() { return paged(object()); }
};
struct EnvironmentListQuery {
  static Schema schema() {
    return paged(object().optional("name", optional_str()).optional("active", optional_bool()));
  }
};
struct ContextListQuery {
  static Schema schema() { return paged(object().optional("key", optional_str())); }
};
struct ClientListQuery {
  static Schema schema() {
    // The client type is a reference, not an inline enum, so a component named exactly ClientType
    // has to be in the finished document for it to resolve.
    return paged(object()
                     .optional("name", optional_str())
                     .optional("enabled", optional_bool())
                     .optional("clientType", ref_or_null("ClientType")));
  }
};
struct SystemClientListQuery {
  static Schema schema() {
    // Clients are filtered by enabled, as in ClientListQuery, while environments and pipelines use
    // active; the two words are not interchangeable in a query.
    return paged(object().optional("name", optional_str()).optional("enabled", optional_bool()));
  }
};
struct PipelineListQuery {
  static Schema schema() {
    return paged(object().optional("name", optional_str()).optional("active", optional_bool()));
  }
};
struct FeatureListQuery {
  static Schema schema() {
    // Every filter may be absent or null, so an empty query is valid. Only featureType and
    // lifecycleStage are tied to other components. The status filters and flagKind are plain
    // strings: the words listed for flagKind are description text, so the schema itself does not
    // reject another word, and a new kind means editing that text by hand.
    return paged(
        object()
            .optional("name", optional_str())
            .optional("featureType", ref_or_null("FeatureType"))
            .optional("lifecycleStage", ref_or_null("LifecycleStage"))
            .optional("stale", optional_bool())
            .optional("includeArchived", optional_bool())
            .optional("owner", optional_str())
            .optional("expired", optional_bool())
            .optional("tag", optional_str())
            .optional("dependencyStatus", optional_str())
            .optional("approvalStatus", optional_str())
            .optional("flagKind", optional_str().describe("`release`, `experiment`, `ops`, "
                                                          "`permission`, `config`, or "
                                                          "`unclassified`."))
            .optional("externalKey",
                      optional_str().describe(
                          "Jira issue key such as `PROJ-123`: only features linked to it."))
            .optional("codeRefs", optional_bool().describe(
                                      "`true`: only features with references on a default "
                                      "branch; `false`: only features without.")));
  }
};
struct FeatureRolloutQuery {
  static Schema schema() { return paged(object().optional("teamId", optional_str())); }
};
struct RolloutMetricsQuery {
  // Takes the same team filter as FeatureRolloutQuery but is not wrapped in paged, so it offers no
  // offset or limit.
  static Schema schema() { return object().optional("teamId", optional_str()); }
};
struct DependencyImpactQuery {
  // The action may be left out here, while DependencyImpactResponse requires one, so the answer
  // has to name an action even when the query did not.
  static Schema schema() { return object().optional("action", optional_str()); }
};
struct AuditAnalyticsQuery {
  static Schema schema() {
    return object()
        .optional("windowDays", optional_i64())
        .optional("actorId", optional_str())
        .optional("action", optional_str())
        .optional("environmentId", optional_str());
  }
};
struct ApprovalRequestListQuery {
  // The statuses filter is a single string despite its plural name, unlike activityTypes in
  // ActivityRecentQuery, which is an array.
  static Schema schema() { return paged(object().optional("statuses", optional_str())); }
};
struct UserListQuery {
  static Schema schema() {
    return paged(object().optional("teamId", optional_str()).optional("name", optional_str()));
  }
};
struct MetricsByFeatureQuery {
  static Schema schema() {
    // The three required fields use plain str(), not optional_str(), so they must be present and
    // may not be null.
    return object()
        .required("featureKey", str())
        .required("environmentId", str())
        .required("timePeriod", str())
        .optional("teamId", optional_str());
  }
};
struct ExperimentResultsQuery {
  static Schema schema() {
    return object()
        .required("featureKey", str())
        .optional("metricKeys", array_of(str()))
        .optional("teamId", optional_str())
        .optional("environmentId", optional_str())
        .optional("timePeriod", optional_str());
  }
};
struct EvaluationSummaryQuery {
  static Schema schema() {
    return object()
        .required("period", str())
        .optional("featureKey", optional_str())
        .optional("environmentId", optional_str())
        .optional("clientId", optional_str())
        .optional("teamId", optional_str());
  }
};
struct EvaluationRatesQuery {
  static Schema schema() {
    // The bucket width is a required 32-bit integer, whereas offset, limit and windowDays
    // elsewhere are nullable 64-bit ones. Apart from intervalMinutes the fields match
    // EvaluationSummaryQuery, so a filter added to one probably concerns the other.
    return object()
        .required("period", str())
        .required("intervalMinutes", i32())
        .optional("featureKey", optional_str())
        .optional("environmentId", optional_str())
        .optional("clientId", optional_str())
        .optional("teamId", optional_str());
  }
};
struct EvaluationsByFeatureQuery {
  static Schema schema() {
    // Both ends of the time range are required strings with no format set, so the schema does not
    // check that they are times or that fromTime comes first. There is no featureKey filter here;
    // EvaluationCountQuery has one, and is not paged.
    return paged(object()
                     .required("fromTime", str())
                     .required("toTime", str())
                     .optional("environmentId", optional_str())
                     .optional("clientId", optional_str())
                     .optional("teamId", optional_str()));
  }
};
struct EvaluationCountQuery {
  static Schema schema() {
    return object()
        .required("fromTime", str())
        .required("toTime", str())
        .optional("environmentId", optional_str())
        .optional("clientId", optional_str())
        .optional("featureKey", optional_str())
        .optional("teamId", optional_str());
  }
};
struct FeatureGrowthQuery {
  static Schema schema() {
    // The interval is a string here, not a number of minutes as in EvaluationRatesQuery.
    return object()
        .required("fromTime", str())
        .required("toTime", str())
        .required("interval", str())
        .optional("teamId", optional_str());
  }
};
struct ActivityRecentQuery {
  static Schema schema() {
    // The closing bracket of paged falls before teamId, so teamId is appended after offset and
    // limit. This is the one paged query here where those two are not last; moving teamId inside
    // the bracket would change the order in which the properties are added.
    return paged(object()
                     .optional("activityTypes", nullable(array_of(str())))
                     .optional("entityType", optional_str())
                     .optional("entityId", optional_str())
                     .optional("actorId", optional_str())
                     .optional("fromDate", optional_str())
                     .optional("toDate", optional_str()))
        .optional("teamId", optional_str());
  }
};
struct ActiveFreezeQuery {
  static Schema schema() { return object().required("environmentId", str()); }
};

struct EnvironmentDeleteBlocker {
  static Schema schema() {
    // The description speaks of response order, so the sequence pipelines, flag_stages, clients
    // carries meaning; a new kind belongs at its place in that sequence. The outer describe
    // applies to the union, while each blocker keeps its own text.
    return one_of({
                      blocker("pipelines", "names", str(),
                              "Pipelines with a stage in the environment. Delete or change them "
                              "first."),
                      blocker("flag_stages", "keys", str(),
                              "Flags, active or archived, with a stage in the environment."),
                      blocker("clients", "names", str(),
                              "Clients (SDK and edge credentials) that belong to the environment."),
                  })
        .describe("One reason an environment cannot be deleted, in response order.");
  }
};
struct ApprovalPolicyDeleteBlocker {
  static Schema schema() {
    // A union with a single member has the same form as the environment one, so readers handle
    // both alike. The count may exceed the length of the list: with 25 pending requests count is
    // 25 while ids holds 10.
    return one_of({blocker("pending_requests", "ids", str().format("uuid"),
                           "Approval requests of the policy that are still pending: approve, "
                           "reject\nor cancel them first. `count` is their total; `ids` lists "
                           "the oldest 10.")})
        .describe("Why an approval policy cannot be deleted.");
  }
};

struct BulkFeatureActionRequest {
  static Schema schema() {
    // The fields after action are optional whatever the action is; the schema does not link a
    // given action to the owner, tags or stage it may need. A null tags and an empty tags array
    // are both valid and distinct.
    return object()
        .required("featureIds", array_of(str()))
        .required("action", ref("BulkFeatureAction"))
        .optional("owner", optional_str())
        .optional("tags", nullable(array_of(str())))
        .optional("lifecycleStage", ref_or_null("LifecycleStage"))
        .optional("archiveConfirmation", optional_bool());
  }
};
struct BulkFeatureActionResponse {
  static Schema schema() {
    return object()
        .required("results", array_of(ref("BulkFeatureActionResult")))
        .optional("exportRows", nullable(array_of(ref("BulkFeatureExportRow"))));
  }
};
struct DependencyImpactResponse {
  static Schema schema() {
    // Every field is required and none is nullable, so a feature without dependents must send
    // empty arrays, not drop them. Each cycle is its own list of strings, so two loops could read
    // [["a","b"],["c","d"]]. Missing dependencies are bare strings, while the other three
    // dependency lists hold DependencyImpactNode objects.
    return object()
        .required("featureId", str())
        .required("action", str())
        .required("severity", str())
        .required("summary", str())
        .required("directDependencies", array_of(ref("DependencyImpactNode")))
        .required("directDependents", array_of(ref("DependencyImpactNode")))
        .required("transitiveDependents", array_of(ref("DependencyImpactNode")))
        .required("missingDependencies", array_of(str()))
        .required("cycles", array_of(array_of(str())))
        .required("requiresConfirmation", boolean())
        .required("warnings", array_of(str()));
  }
};

struct ScheduledChangeStatus {
  static Schema schema() {
    // This component is a bare string, not an object. Enum words are compared exactly, so a
    // lower-case pending does not match.
    return string_enum({"PENDING", "EXECUTING", "EXECUTED", "CANCELLED", "FAILED", "BLOCKED"});
  }
};

// A struct reaches the document through its row here, so a new one needs both. The name in the row
// is what a reference must spell. The array is static because the returned span merely points at
// it; a plain local array would be gone by the time the caller read it.
std::span<const Component> queries_blockers_status_table() {
  static const Component table[] = {
      {"PaginationQuery", &PaginationQuery::schema},
      {"EnvironmentListQuery", &EnvironmentListQuery::schema},
      {"ContextListQuery", &ContextListQuery::schema},
      {"ClientListQuery", &ClientListQuery::schema},
      {"SystemClientListQuery", &SystemClientListQuery::schema},
      {"PipelineListQuery", &PipelineListQuery::schema},
      {"FeatureListQuery", &FeatureListQuery::schema},
      {"FeatureRolloutQuery", &FeatureRolloutQuery::schema},
      {"RolloutMetricsQuery", &RolloutMetricsQuery::schema},
      {"EnvironmentDeleteBlocker", &EnvironmentDeleteBlocker::schema},
      {"ApprovalPolicyDeleteBlocker", &ApprovalPolicyDeleteBlocker::schema},
      {"BulkFeatureActionRequest", &BulkFeatureActionRequest::schema},
      {"BulkFeatureActionResponse", &BulkFeatureActionResponse::schema},
      {"DependencyImpactQuery", &DependencyImpactQuery::schema},
      {"DependencyImpactResponse", &DependencyImpactResponse::schema},
      {"AuditAnalyticsQuery", &AuditAnalyticsQuery::schema},
      {"ApprovalRequestListQuery", &ApprovalRequestListQuery::schema},
      {"UserListQuery", &UserListQuery::schema},
      {"MetricsByFeatureQuery", &MetricsByFeatureQuery::schema},
      {"ExperimentResultsQuery", &ExperimentResultsQuery::schema},
      {"EvaluationSummaryQuery", &EvaluationSummaryQuery::schema},
      {"EvaluationRatesQuery", &EvaluationRatesQuery::schema},
      {"EvaluationsByFeatureQuery", &EvaluationsByFeatureQuery::schema},
      {"EvaluationCountQuery", &EvaluationCountQuery::schema},
      {"FeatureGrowthQuery", &FeatureGrowthQuery::schema},
      {"ActivityRecentQuery", &ActivityRecentQuery::schema},
      {"ActiveFreezeQuery", &ActiveFreezeQuery::schema},
      {"ScheduledChangeStatus", &ScheduledChangeStatus::schema},
  };
  return table;
}

}  // namespace quorvel::openapi
