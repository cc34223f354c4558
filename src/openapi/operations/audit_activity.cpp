// Audit events, their export and catalogue; the activity log and a team's audit analytics.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {
namespace {

// The filters the audit listing and the export share, in the order both declare them; the
// export requires the time range, the listing nothing.
std::vector<Parameter> audit_filters(bool range_required) {
  // `range_required` reaches only `from` and `to`; the other seven filters use the default of
  // in_query and stay optional. Each call returns a new vector, which the callers extend with
  // their own parameters. A filter added here shows up in both operations.
  return {
      in_query("from", str(), "Inclusive lower bound on the event time (RFC 3339, any offset)",
               range_required),
      in_query("to", str(),
               "Exclusive upper bound on the event time (RFC 3339, any offset); the range is "
               "half-open [from, to)",
               range_required),
      in_query("actorId", str(), "Actor ID"),
      in_query("teamId", str(), "Team ID"),
      in_query("types", array_of(str()),
               "Only these types (repeat the parameter or separate with commas)"),
      in_query("excludeTypes", array_of(str()),
               "None of these types (repeat the parameter or separate with commas)"),
      in_query("categories", array_of(str()),
               "Only types in these categories (repeatable); with `types`, the intersection"),
      in_query("entityType", str(), "Target entity type"),
      in_query("entityId", str(), "Target entity ID"),
  };
}

// Holds only the refusals common to the listing and the export; each caller adds its success
// answer and anything further. The schema operation lists its refusals itself because it documents
// no 400.
std::vector<Response> audit_refusals() {
  return {fault(400, "Invalid input"), fault(401, "Unauthorized"),
          fault(403, "Not a system admin")};
}

// Fills in the tag that the two builders below leave empty. Without it, to_json() would write an
// empty `tags` list for them.
Operation audit_with_tag(Operation operation) {
  operation.tag = "Audit";
  return operation;
}

}  // namespace

// Returns the entry untagged; the table at the end of the file tags it. It declares twelve
// parameters, the nine shared filters followed by `cursor`, `limit` and `order`, and the bearer
// step appends Authorization as the thirteenth.
Operation list_audit_events_operation() {
  auto parameters = audit_filters(false);
  // The documented paging rule rests on the page size, not on a missing cursor. With a `limit` of
  // 100, a page of 100 events calls for another request, while a page of 40 is the end for now.
  // Its `nextCursor` still serves to ask again later, and an empty page hands back the same
  // cursor.
  parameters.push_back(in_query(
      "cursor", str(),
      "`nextCursor` of the previous page. Every page returns one (the position of its last "
      "event, or this cursor when the page is empty); the end of the data for now is a page with "
      "fewer than `limit` events"));
  parameters.push_back(in_query("limit", i64(), "Page size, 1 to 1000 (default 100)"));
  parameters.push_back(in_query("order", str(), "`asc` (default, oldest first) or `desc`"));
  auto responses = audit_refusals();
  // Placed in front so that the entry reads success first. The JSON is sorted by status anyway,
  // but references() follows this order and so names the page component before the error body.
  responses.insert(responses.begin(), answer(200, "One page of audit events in position order",
                                             ref("AuditEventsPage")));
  return Operation{.method = "GET",
                   .path = "/api/v1/audit/events",
                   .operation_id = "list_audit_events",
                   .parameters = std::move(parameters),
                   .responses = std::move(responses)};
}

// Also returned untagged. Of its ten declared parameters three are required: `format`, `from` and
// `to`.
Operation export_audit_events_operation() {
  auto parameters = audit_filters(true);
  // Inserted at the front because parameters are written in vector order, which makes `format` the
  // first one in the document.
  parameters.insert(parameters.begin(), in_query("format", str(), "`csv` or `ndjson`", true));
  auto responses = audit_refusals();
  // Two media types under one status, written in the order given, since response content is not
  // sorted. Both schemas are plain strings and name no component, so the only component this
  // operation refers to is the error body of its refusals.
  responses.insert(responses.begin(),
                   answer_in(200,
                             "Streamed export, oldest first, as an attachment "
                             "`quorvel-audit-<from>-<to>.<csv|ndjson>`. A database error after "
                             "the first byte ends the body early.",
                             {{"text/csv", str()}, {"application/x-ndjson", str()}}));
  // Belongs to the export alone, so it is added here and not to the shared refusals.
  responses.push_back(fault(429, "Two exports by this admin are already running"));
  return Operation{.method = "GET",
                   .path = "/api/v1/audit/export",
                   .operation_id = "export_audit_events",
                   .parameters = std::move(parameters),
                   .responses = std::move(responses)};
}

// The entries set no `access`, so all of them take the bearer default and gain the Authorization
// header without listing it. They set no `summary` either, and the member is left out. Designated
// initialisers must follow the field order of Operation, so `tag` comes before `parameters` and
// `parameters` before `responses`. The name given to in_path has to equal the one in braces in the
// path, as `team_id` does in the analytics entry.
std::vector<Operation> audit_activity_operations() {
  return {
      audit_with_tag(list_audit_events_operation()),
      {.method = "GET",
       .path = "/api/v1/audit/schema",
       .operation_id = "audit_schema",
       .tag = "Audit",
       .responses = {answer(200, "Event schema version and the catalogue of activity types",
                            ref("AuditSchemaResponse")),
                     fault(401, "Unauthorized"), fault(403, "Not a system admin")}},
      audit_with_tag(export_audit_events_operation()),
      {.method = "GET",
       .path = "/api/v1/activity/recent",
       .operation_id = "recent_activity",
       .tag = "Activity",
       .parameters = {in_query("activityTypes", array_of(str()), "Activity types"),
                      in_query("entityType", str(), "Entity type"),
                      in_query("entityId", str(), "Entity ID"),
                      in_query("actorId", str(), "Actor ID"),
                      in_query("fromDate", str(), "From date"),
                      in_query("toDate", str(), "To date"),
                      in_query("offset", i64(), "Pagination offset"),
                      in_query("limit", i64(), "Pagination limit"),
                      in_query("teamId", str(), "Team ID")},
       .responses = {answer(200, "Activity logs", ref("ActivityLogPageResponse")),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Not a system admin, and no team named or not a member of it")}},
      {.method = "GET",
       .path = "/api/v1/teams/{team_id}/audit-analytics",
       .operation_id = "audit_analytics",
       .tag = "Activity",
       .parameters = {in_path("team_id", "Team ID"),
                      in_query("windowDays", i64(), "Days back from now, 1 to 365 (default 30)"),
                      in_query("actorId", str(), "Actor ID"),
                      in_query("action", str(), "Activity type"),
                      in_query("environmentId", str(), "Environment ID")},
       .responses = {answer(200, "Audit analytics of the team", ref("AuditAnalyticsResponse")),
                     fault(400, "Invalid input"), fault(401, "Unauthorized"),
                     fault(403, "Not a system admin and not a member of the team")}},
  };
}

}  // namespace quorvel::openapi
