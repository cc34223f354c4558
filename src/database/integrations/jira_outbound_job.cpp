#include "database/integrations/jira_outbound_job.hpp"

#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// No conflict target: the dedupe key and the one-pending-remote-link rule both absorb a repeat.
constexpr std::string_view kInsertOutboundJobSql = R"(
  INSERT INTO jira_outbound_jobs
    (integration_id, issue_key, feature_id, kind, payload, dedupe_key, created_at)
  VALUES ($1, $2, $3, $4, $5::jsonb, $6, clock_timestamp())
  ON CONFLICT DO NOTHING)";

constexpr std::string_view kMarkPendingJobsDeadSql = R"(
  UPDATE jira_outbound_jobs
  SET status = 'dead', last_error = $2
  WHERE integration_id = $1 AND status = 'pending')";

}  // namespace

std::string_view db_text(JiraOutboundJobKind kind) {
  switch (kind) {
    case JiraOutboundJobKind::Comment:
      return "comment";
    case JiraOutboundJobKind::RemoteLink:
      return "remote_link";
    case JiraOutboundJobKind::RemoteLinkDelete:
      return "remote_link_delete";
  }
  return "comment";
}

Result<bool> insert_outbound_job(Executor& executor, const NewJiraOutboundJob& job) {
  // Producers build the payload themselves; a text that is not UTF-8 is stored replaced rather
  // than failing the producer's transaction.
  const std::string payload =
      job.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto inserted =
      affected_rows(executor.exec(kInsertOutboundJobSql, job.integration_id, job.issue_key,
                                  job.feature_id, db_text(job.kind), payload, job.dedupe_key));
  if (!inserted) return fail(std::move(inserted).error());
  return *inserted == 1;
}

Result<void> mark_pending_jobs_dead(Executor& executor, const Uuid& integration_id,
                                    std::string_view reason) {
  auto marked = affected_rows(executor.exec(kMarkPendingJobsDeadSql, integration_id, reason));
  if (!marked) return fail(std::move(marked).error());
  return {};
}

}  // namespace quorvel::db
