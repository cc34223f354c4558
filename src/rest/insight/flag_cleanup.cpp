/*
 * Serves a team's flag cleanup report as JSON. The handler validates the query and the caller, has
 * the logic layer load the whole report, and passes it to a set of small converters, one for each
 * part of the document. The converters take finished values and decide nothing about staleness or
 * recommendations themselves. They share two conventions: absent values are written as null, so
 * keys do not come and go, and instants are formatted with the "Z" style.
 */
#include "rest/insight/flag_cleanup.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "logic/insight/flag_cleanup_report.hpp"
#include "rest/insight/code_refs.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

using nlohmann::ordered_json;

// Both branches are wrapped in the JSON type because the conditional operator needs one common
// type for a string and a null.
ordered_json time_or_null(const std::optional<Timestamp>& at) {
  return at ? ordered_json(format_rfc3339(*at, Rfc3339Style::Z)) : ordered_json(nullptr);
}

// The repositories member is a number, the same one that decides codeData in the report, while
// uncovered lists the repositories themselves. In that list a null lastScanAt means that no scan
// time is recorded.
ordered_json coverage_json(const logic::CoverageSummary& coverage) {
  ordered_json uncovered = ordered_json::array();
  for (const auto& repository : coverage.uncovered) {
    ordered_json item;
    item["id"] = repository.id.to_string();
    item["name"] = repository.name;
    item["lastScanAt"] = time_or_null(repository.last_scan_at);
    uncovered.push_back(std::move(item));
  }
  ordered_json answer;
  answer["state"] = logic::coverage_state_word(coverage.state);
  answer["repositories"] = coverage.repositories;
  answer["uncovered"] = std::move(uncovered);
  return answer;
}

// Most values come from the flag record inside the row; the stale reasons and the recommendation
// belong to the row itself. The recommendation is written twice from one value, as a word and as a
// text, so the two cannot disagree.
ordered_json cleanup_row_json(const logic::CleanupRow& row) {
  const auto& flag = row.flag;
  ordered_json answer;
  answer["featureId"] = flag.feature_id.to_string();
  answer["key"] = flag.key;
  answer["description"] = json::or_null(flag.description);
  answer["lifecycleStage"] = flag.lifecycle_stage;
  answer["flagKind"] = json::or_null(flag.flag_kind);
  answer["active"] = flag.active;
  answer["expiresAt"] = time_or_null(flag.expires_at);
  answer["evaluations"] = flag.evaluations;
  answer["bulkEvaluations"] = flag.bulk_evaluations;
  answer["lastEvaluatedAt"] = time_or_null(flag.last_evaluated_at);
  answer["references"] = flag.references_count;
  answer["files"] = flag.files;
  answer["repositories"] = flag.repositories;
  answer["lastSeenInCodeAt"] = time_or_null(flag.last_seen_in_code_at);
  answer["staleReasons"] = row.stale_reasons;
  answer["recommendation"] = logic::recommendation_word(row.recommendation);
  answer["recommendationText"] = logic::recommendation_text(row.recommendation);
  return answer;
}

// A deletion time is always present here, unlike the optional instants of a live flag, so it is
// formatted directly without the null case.
ordered_json deleted_reference_json(const db::DeletedKeyReferenceRow& deleted) {
  ordered_json answer;
  answer["key"] = deleted.key;
  answer["deletedAt"] = format_rfc3339(deleted.deleted_at, Rfc3339Style::Z);
  answer["references"] = deleted.references_count;
  answer["files"] = deleted.files;
  answer["repositories"] = deleted.repositories;
  return answer;
}

// The two arrays are built first and then moved into the answer, which avoids copying them. The
// order of the assignments is the order of the members in the document, because ordered_json keeps
// insertion order.
ordered_json flag_cleanup_report_json(const logic::FlagCleanupReport& report) {
  ordered_json rows = ordered_json::array();
  for (const auto& row : report.rows) rows.push_back(cleanup_row_json(row));
  ordered_json deleted = ordered_json::array();
  for (const auto& entry : report.deleted_flag_references) {
    deleted.push_back(deleted_reference_json(entry));
  }
  ordered_json answer;
  answer["generatedAt"] = format_rfc3339(report.generated_at, Rfc3339Style::Z);
  answer["inactiveDays"] = report.inactive_days;
  answer["coverage"] = coverage_json(report.coverage);
  // The UI hides the code columns of a team that never uploaded a scan.
  answer["codeData"] = report.coverage.repositories > 0;
  answer["rows"] = std::move(rows);
  answer["deletedFlagReferences"] = std::move(deleted);
  return answer;
}

// The query, the team and the caller are checked before anything is read.
http::HandlerResult get_flag_cleanup(http::RequestContext& context) {
  const auto& app = context.app();
  auto params = QueryParams::parse(context.request().query);
  if (!params) return std::unexpected(std::move(params.error()));
  auto inactive_days = params->int64("inactiveDays");
  if (!inactive_days) return std::unexpected(std::move(inactive_days.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // Receives the day count as read and the raw recommendation text. The validated query that comes
  // back is what the loader uses, so the raw values go no further.
  auto query = logic::validate_flag_cleanup_query(*inactive_days, params->text("recommendation"));
  if (!query) return std::unexpected(ApiError::from(std::move(query).error()));
  if (auto allowed = resolve_code_refs_caller(context, *team_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The number of coverage days comes from the configuration, not from the request, and the
  // current time is taken once and handed in.
  auto report = logic::load_flag_cleanup_report(app.pool, *team_id, *query,
                                                app.config->code_refs.coverage_days, now());
  if (!report) return std::unexpected(ApiError::from(std::move(report).error()));
  return http::Response::json(200, flag_cleanup_report_json(*report));
}

}  // namespace

// The name inside the braces must stay the same as the one get_flag_cleanup passes to path_uuid,
// or the handler would not find its team.
std::vector<http::Route> flag_cleanup_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/flag-cleanup",
       .operation = "get_flag_cleanup",
       .handler = get_flag_cleanup},
  };
}

}  // namespace quorvel::rest
