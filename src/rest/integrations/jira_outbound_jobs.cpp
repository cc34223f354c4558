/*
 * Lists the outbound jobs of one integration and puts a single job back for another attempt. Both
 * handlers check the request's own values first, then make one call on the service in the
 * application state, with no transaction opened here. What the service returns is mapped to an
 * answer, and jira_outbound_job_response renders a job in both, so a job looks the same in a list
 * and after a retry.
 */
#include "rest/integrations/jira_outbound_jobs.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "logic/integrations/jira/jira_integration_logic.hpp"
#include "logic/integrations/jira_writeback/jira_outbound_jobs.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

http::HandlerResult list_jira_outbound_jobs(http::RequestContext& context) {
  const auto& app = context.app();
  // The whole query is read first: a bad offset or limit is refused before anything else.
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  // The default and the upper bound of the page size are the logic layer's constants, so a change
  // to them needs no change here.
  auto bounds = page_bounds(*query, logic::kJiraJobPageDefaultLimit, logic::kJiraJobPageMaxLimit);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Before the integration is looked up: a bad filter is the caller's fault whatever the id.
  auto status = logic::parse_job_status_filter(query->text("status"));
  if (!status) return std::unexpected(ApiError::from(std::move(status).error()));

  auto page =
      app.jira_integrations->list_outbound_jobs(*id, *status, bounds->offset, bounds->limit);
  if (!page) return std::unexpected(ApiError::from(std::move(page).error()));
  // Three results are told apart: an error for a failed call, an empty optional for an integration
  // that is not there, and a page, which may hold no items.
  if (!*page) return std::unexpected(jira_integration_not_found(*id));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& job : (*page)->items) items.push_back(jira_outbound_job_response(job));
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  // The total is the one reported with the page, not a count of the items rendered above.
  answer["total"] = (*page)->total;
  return http::Response::json(200, answer);
}

// Any body is ignored.
http::HandlerResult retry_jira_outbound_job(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto job_id = path_uuid(context, "jobId", "invalid job id");
  if (!job_id) return std::unexpected(std::move(job_id.error()));

  auto retry = app.jira_integrations->retry_outbound_job(*id, *job_id);
  if (!retry) return std::unexpected(ApiError::from(std::move(retry).error()));
  // An error above means that the call itself failed. The outcomes here are decisions it reached:
  // one success, one not-found and three conflicts, each conflict with its own message so that the
  // caller can tell them apart.
  switch (retry->outcome) {
    case logic::JobRetryOutcome::Retried:
      // The job is dereferenced without a test, so the Retried outcome must come with one. The
      // other cases do not touch it.
      return http::Response::json(200, jira_outbound_job_response(*retry->job));
    case logic::JobRetryOutcome::IntegrationMissing:
      return std::unexpected(jira_integration_not_found(*id));
    case logic::JobRetryOutcome::WritebackOff:
      return std::unexpected(ApiError::conflict("write-back is off"));
    case logic::JobRetryOutcome::NotDead:
      return std::unexpected(ApiError::conflict("job is not dead"));
    case logic::JobRetryOutcome::Covered:
      return std::unexpected(ApiError::conflict("a pending job already covers this one"));
  }
  // Reached only by a value outside the cases above. As the switch has no default label, a
  // compiler that checks enum switches can point out a newly added outcome.
  return std::unexpected(ApiError::internal());
}

}  // namespace

nlohmann::ordered_json jira_outbound_job_response(const db::JiraOutboundJob& job) {
  nlohmann::ordered_json view;
  view["id"] = job.id.to_string();
  view["issueKey"] = job.issue_key;
  // Both branches of the conditional need a common type, so the null is wrapped in a JSON value
  // just as the string is.
  view["featureId"] = job.feature_id ? nlohmann::ordered_json(job.feature_id->to_string())
                                     : nlohmann::ordered_json(nullptr);
  view["kind"] = job.kind;
  view["status"] = job.status;
  view["attempts"] = job.attempts;
  view["nextAttemptAt"] = format_rfc3339(job.next_attempt_at, Rfc3339Style::Z);
  view["lastError"] = json::or_null(job.last_error);
  view["createdAt"] = format_rfc3339(job.created_at, Rfc3339Style::Z);
  // The two times above are formatted unconditionally; this one is optional and becomes null while
  // it is unset.
  view["sentAt"] = job.sent_at
                       ? nlohmann::ordered_json(format_rfc3339(*job.sent_at, Rfc3339Style::Z))
                       : nlohmann::ordered_json(nullptr);
  return view;
}

// The job placeholder is spelled "jobId", exactly as the retry handler reads it; the lookup is by
// that string.
std::vector<http::Route> jira_outbound_job_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/jira-integrations/{id}/outbound-jobs",
       .operation = "list_jira_outbound_jobs",
       .handler = list_jira_outbound_jobs},
      {.method = "POST",
       .pattern = "/api/v1/jira-integrations/{id}/outbound-jobs/{jobId}/retry",
       .operation = "retry_jira_outbound_job",
       .handler = retry_jira_outbound_job},
  };
}

}  // namespace quorvel::rest
