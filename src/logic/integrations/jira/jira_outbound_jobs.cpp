/*
 * Lists the outbound jobs of one integration and puts a dead one back in the queue. Both calls
 * look up the integration first, so a missing one is answered apart from one without jobs. Store
 * failures stay errors, while expected refusals come back as values: an empty optional from the
 * list, a JobRetryOutcome from the retry.
 */
#include "logic/integrations/jira/jira_outbound_jobs.hpp"

#include <utility>

#include "core/text.hpp"

namespace quorvel::logic {

Result<std::optional<std::string>> parse_job_status_filter(std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string>();
  const std::string_view status = text::trim(*text);
  // White space alone means no filter. The comparison below is exact, so "Sent" is refused.
  if (status.empty()) return std::optional<std::string>();
  if (status == "pending" || status == "sent" || status == "dead") {
    return std::optional<std::string>(std::string(status));
  }
  return fail(ServiceError::invalid_input("status must be pending, sent or dead"));
}

Result<std::optional<db::JiraOutboundJobPage>> list_jira_outbound_jobs(
    const db::JiraIntegrationRepository& integrations, const db::JiraOutboundJobRepository& jobs,
    const Uuid& integration_id, const std::optional<std::string>& status, std::int64_t offset,
    std::int64_t limit) {
  auto integration = integrations.get_integration(integration_id);
  if (!integration) return fail(std::move(integration).error());
  if (!*integration) return std::optional<db::JiraOutboundJobPage>();
  auto page = jobs.list_integration_jobs(integration_id, status, offset, limit);
  if (!page) return fail(std::move(page).error());
  return std::optional<db::JiraOutboundJobPage>(std::move(*page));
}

Result<JobRetry> retry_jira_outbound_job(const db::JiraIntegrationRepository& integrations,
                                         const db::JiraOutboundJobRepository& jobs,
                                         const Uuid& integration_id, const Uuid& job_id) {
  auto integration = integrations.get_integration(integration_id);
  if (!integration) return fail(std::move(integration).error());
  if (!*integration) return JobRetry{.outcome = JobRetryOutcome::IntegrationMissing};
  // Decided before the job is looked at, so WritebackOff is the answer even for an unknown job id.
  if (!(*integration)->enabled || !(*integration)->writeback_enabled) {
    return JobRetry{.outcome = JobRetryOutcome::WritebackOff};
  }
  auto retried = jobs.retry_dead_job(integration_id, job_id);
  if (!retried) {
    // This one error kind is an expected answer, a pending job that already covers the work. Other
    // kinds are passed on as errors.
    if (retried.error().kind() == ErrorKind::RecordAlreadyExists) {
      return JobRetry{.outcome = JobRetryOutcome::Covered};
    }
    return fail(std::move(retried).error());
  }
  if (!*retried) return JobRetry{.outcome = JobRetryOutcome::NotDead};
  return JobRetry{.outcome = JobRetryOutcome::Retried, .job = std::move(*retried)};
}

}  // namespace quorvel::logic
