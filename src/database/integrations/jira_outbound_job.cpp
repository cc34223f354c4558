/*
 * Keeps a queue of outbound Jira calls in one table, where a job's status decides what may happen
 * to it. Producers insert jobs on their own executor, or through the repository on a pooled
 * connection. A claim returns due jobs and moves their next_attempt_at forward as a lease. The
 * claimer then marks each job sent or dead, reschedules it or releases it. Those updates match
 * only pending rows, so a late report cannot revive a finished job.
 */
#include "database/integrations/jira_outbound_job.hpp"

#include <fmt/format.h>

#include <pqxx/pqxx>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Shared by the claim, list and retry statements; it must name each column that decode_job_row
// reads.
constexpr std::string_view kJobColumns =
    "id, integration_id, issue_key, feature_id, kind, payload, dedupe_key, status, attempts, "
    "next_attempt_at, last_error, created_at, sent_at";

// The row locks last only for this statement; the committed lease end is what keeps other
// claims away afterwards. The hold-back looks only at earlier pending jobs that are not due:
// earlier due ones are candidates of the same claim and come first by the ORDER BY.
const std::string kClaimDueJobsSql = fmt::format(R"(
  UPDATE jira_outbound_jobs
  SET next_attempt_at = now() + make_interval(secs => $2)
  WHERE id IN (
    SELECT j.id
    FROM jira_outbound_jobs j
    JOIN jira_integrations i ON i.id = j.integration_id
    WHERE j.status = 'pending'
      AND j.next_attempt_at <= now()
      AND i.enabled
      AND i.writeback_enabled
      AND i.writeback_paused_reason IS NULL
      AND NOT EXISTS (
        SELECT 1
        FROM jira_outbound_jobs e
        WHERE e.integration_id = j.integration_id
          AND e.issue_key = j.issue_key
          AND e.status = 'pending'
          AND e.next_attempt_at > now()
          AND (e.created_at, e.id) < (j.created_at, j.id))
    ORDER BY j.created_at, j.id
    LIMIT $1
    FOR UPDATE OF j SKIP LOCKED)
  RETURNING {})",
                                                 kJobColumns);

// The note overwrites last_error, so sending without a note clears the error of an earlier
// attempt.
constexpr std::string_view kMarkJobSentSql = R"(
  UPDATE jira_outbound_jobs
  SET status = 'sent', sent_at = now(), last_error = $2
  WHERE id = $1 AND status = 'pending')";

// attempts is stored as the caller's total, not added to. The new next_attempt_at replaces the
// lease end, and until it passes, later jobs of the same issue are held back too.
constexpr std::string_view kRescheduleJobSql = R"(
  UPDATE jira_outbound_jobs
  SET status = 'pending', attempts = $2, next_attempt_at = $3, last_error = $4
  WHERE id = $1 AND status = 'pending')";

// A dead job is no longer pending, so it stops holding back later jobs of its issue.
constexpr std::string_view kMarkJobDeadSql = R"(
  UPDATE jira_outbound_jobs
  SET status = 'dead', attempts = $2, last_error = $3
  WHERE id = $1 AND status = 'pending')";

// EXISTS yields one row even for an unknown id, which reads as false.
constexpr std::string_view kIsJobPendingSql = R"(
  SELECT EXISTS (SELECT 1 FROM jira_outbound_jobs WHERE id = $1 AND status = 'pending'))";

// Only the due time changes: attempts and last_error stay, so a released job has not used up an
// attempt.
constexpr std::string_view kReleaseJobsSql = R"(
  UPDATE jira_outbound_jobs
  SET next_attempt_at = $2
  WHERE id = ANY($1::uuid[]) AND status = 'pending')";

// A NULL $2 lists every status; the cast gives the parameter a type in the IS NULL test. The id
// breaks ties in created_at, so that pages keep a fixed order.
const std::string kListIntegrationJobsSql = fmt::format(R"(
  SELECT {}
  FROM jira_outbound_jobs
  WHERE integration_id = $1 AND ($2::text IS NULL OR status = $2)
  ORDER BY created_at DESC, id DESC
  OFFSET $3 LIMIT $4)",
                                                        kJobColumns);

// The filter must stay the same as in kListIntegrationJobsSql, or the total would not fit the
// pages.
constexpr std::string_view kCountIntegrationJobsSql = R"(
  SELECT COUNT(*)
  FROM jira_outbound_jobs
  WHERE integration_id = $1 AND ($2::text IS NULL OR status = $2))";

// Matching integration_id as well keeps a job of another integration out of reach. last_error and
// created_at stay, so the job returns to its old place in the claim order.
const std::string kRetryDeadJobSql = fmt::format(R"(
  UPDATE jira_outbound_jobs
  SET status = 'pending', attempts = 0, next_attempt_at = now(), sent_at = NULL
  WHERE id = $1 AND integration_id = $2 AND status = 'dead'
  RETURNING {})",
                                                 kJobColumns);

// Sent jobs age from their sending, dead ones from their creation.
constexpr std::string_view kPurgeOldJobsSql = R"(
  DELETE FROM jira_outbound_jobs
  WHERE (status = 'sent' AND sent_at < $1) OR (status = 'dead' AND created_at < $2))";

// No conflict target: the dedupe key and the one-pending-remote-link rule both absorb a repeat.
constexpr std::string_view kInsertOutboundJobSql = R"(
  INSERT INTO jira_outbound_jobs
    (integration_id, issue_key, feature_id, kind, payload, dedupe_key, created_at)
  VALUES ($1, $2, $3, $4, $5::jsonb, $6, clock_timestamp())
  ON CONFLICT DO NOTHING)";

// Unlike kMarkJobDeadSql this keeps attempts, as no try was made.
constexpr std::string_view kMarkPendingJobsDeadSql = R"(
  UPDATE jira_outbound_jobs
  SET status = 'dead', last_error = $2
  WHERE integration_id = $1 AND status = 'pending')";

JiraOutboundJob decode_job_row(const pqxx::row& row) {
  auto payload = read_optional_json(row["payload"]);
  // Thrown as a conversion error, like an unreadable column, instead of dereferencing an empty
  // optional.
  if (!payload) throw pqxx::conversion_error("unexpected NULL in column payload");
  return JiraOutboundJob{
      .id = read_uuid(row["id"]),
      .integration_id = read_uuid(row["integration_id"]),
      .issue_key = read_text(row["issue_key"]),
      .feature_id = read_optional_uuid(row["feature_id"]),
      .kind = read_text(row["kind"]),
      .payload = std::move(*payload),
      .dedupe_key = read_text(row["dedupe_key"]),
      .status = read_text(row["status"]),
      .attempts = row["attempts"].as<std::int32_t>(),
      .next_attempt_at = read_timestamp(row["next_attempt_at"]),
      .last_error = read_optional_text(row["last_error"]),
      .created_at = read_timestamp(row["created_at"]),
      .sent_at = read_optional_timestamp(row["sent_at"]),
  };
}

// Drops the row count: an update that matched nothing, say because the job is no longer pending,
// still counts as success.
Result<void> changed_any(Result<pqxx::result> outcome) {
  auto changed = affected_rows(std::move(outcome));
  if (!changed) return fail(std::move(changed).error());
  return {};
}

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
  // Reached only by a value outside the enumerators.
  return "comment";
}

// Runs on the caller's executor, so inside a transaction the job commits or rolls back with the
// caller's change.
Result<bool> insert_outbound_job(Executor& executor, const NewJiraOutboundJob& job) {
  // Producers build the payload themselves; a text that is not UTF-8 is stored replaced rather
  // than failing the producer's transaction.
  const std::string payload =
      job.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A repeat absorbed by ON CONFLICT affects 0 rows and answers false, not an error. created_at
  // uses clock_timestamp() because now() stands still within a transaction and would give all its
  // jobs the same time.
  auto inserted =
      affected_rows(executor.exec(kInsertOutboundJobSql, job.integration_id, job.issue_key,
                                  job.feature_id, db_text(job.kind), payload, job.dedupe_key));
  if (!inserted) return fail(std::move(inserted).error());
  return *inserted == 1;
}

// Leased jobs are still pending and are marked too; when their claimer reports later, its update
// matches nothing.
Result<void> mark_pending_jobs_dead(Executor& executor, const Uuid& integration_id,
                                    std::string_view reason) {
  auto marked = affected_rows(executor.exec(kMarkPendingJobsDeadSql, integration_id, reason));
  if (!marked) return fail(std::move(marked).error());
  return {};
}

JiraOutboundJobRepository::JiraOutboundJobRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<bool> JiraOutboundJobRepository::enqueue_job(const NewJiraOutboundJob& job) const {
  auto connection = pool_->acquire();
  if (!connection) return fail(map_database_error(connection.error()));
  return insert_outbound_job(*connection, job);
}

// Returned jobs already carry the lease end as next_attempt_at. ORDER BY decides which jobs are
// picked, but RETURNING promises no order. A job whose claimer never reports stays pending and
// comes due again when the lease ends.
Result<std::vector<JiraOutboundJob>> JiraOutboundJobRepository::claim_due_jobs(
    std::int64_t limit, std::chrono::milliseconds lease) const {
  // Dividing as double keeps fractions: 1500 ms gives 1.5 s, while integer division would turn 500
  // ms into a lease of 0.
  const double lease_secs = static_cast<double>(lease.count()) / 1000.0;
  return row_results::all<JiraOutboundJob>(pool_->exec(kClaimDueJobsSql, limit, lease_secs),
                                           decode_job_row);
}

Result<void> JiraOutboundJobRepository::mark_job_sent(
    const Uuid& job_id, const std::optional<std::string>& note) const {
  return changed_any(pool_->exec(kMarkJobSentSql, job_id, note));
}

Result<void> JiraOutboundJobRepository::reschedule_job(const Uuid& job_id, std::int32_t attempts,
                                                       Timestamp next_attempt_at,
                                                       std::string_view error) const {
  return changed_any(pool_->exec(kRescheduleJobSql, job_id, attempts, next_attempt_at, error));
}

Result<void> JiraOutboundJobRepository::mark_job_dead(const Uuid& job_id, std::int32_t attempts,
                                                      std::string_view error) const {
  return changed_any(pool_->exec(kMarkJobDeadSql, job_id, attempts, error));
}

Result<bool> JiraOutboundJobRepository::is_job_pending(const Uuid& job_id) const {
  auto rows = mapped(pool_->exec(kIsJobPendingSql, job_id));
  if (!rows) return fail(std::move(rows).error());
  return decoded([&] { return (*rows)[0][0].as<bool>(); });
}

Result<void> JiraOutboundJobRepository::release_jobs(const std::vector<Uuid>& job_ids,
                                                     Timestamp next_attempt_at) const {
  // Nothing to release, so no connection is used.
  if (job_ids.empty()) return {};
  return changed_any(pool_->exec(kReleaseJobsSql, job_ids, next_attempt_at));
}

// The total counts all matches, not just the page: with 45 jobs, offset 40 and limit 20 give 5
// items and total 45. The two statements run separately, so a change between them can make items
// and total differ.
Result<JiraOutboundJobPage> JiraOutboundJobRepository::list_integration_jobs(
    const Uuid& integration_id, const std::optional<std::string>& status, std::int64_t offset,
    std::int64_t limit) const {
  auto items = row_results::all<JiraOutboundJob>(
      pool_->exec(kListIntegrationJobsSql, integration_id, status, offset, limit), decode_job_row);
  if (!items) return fail(std::move(items).error());
  auto counted = mapped(pool_->exec(kCountIntegrationJobsSql, integration_id, status));
  if (!counted) return fail(std::move(counted).error());
  auto total = decoded([&] { return (*counted)[0][0].as<std::int64_t>(); });
  if (!total) return fail(std::move(total).error());
  return JiraOutboundJobPage{.items = std::move(*items), .total = *total};
}

// None when the job is unknown, belongs to another integration or is not dead.
Result<std::optional<JiraOutboundJob>> JiraOutboundJobRepository::retry_dead_job(
    const Uuid& integration_id, const Uuid& job_id) const {
  // The SQL takes the job id first, the reverse of this method's parameters; both are Uuid, so the
  // compiler would not notice a swap.
  return row_results::first<JiraOutboundJob>(pool_->exec(kRetryDeadJobSql, job_id, integration_id),
                                             decode_job_row);
}

// Answers how many rows were deleted. Both limits are exclusive, and pending jobs are kept however
// old they are.
Result<std::uint64_t> JiraOutboundJobRepository::purge_old_jobs(Timestamp sent_before,
                                                                Timestamp dead_before) const {
  return affected_rows(pool_->exec(kPurgeOldJobsSql, sent_before, dead_before));
}

}  // namespace quorvel::db
