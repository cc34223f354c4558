// The outbox of Jira write-back (`jira_outbound_jobs`): one row per piece of work owed to a
// Jira issue (a comment, a remote link to a flag, the deletion of that link). Producers queue
// jobs inside the transaction of the change that caused them, so a job exists exactly when its
// cause was committed; all queue state lives in the table, so that several server processes can
// share it.
//
// What a job's payload holds and how its dedupe key is formed are the producers' business: the
// queue never reads the payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/integrations/jira_outbound_job_records.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

// Queues the job on the caller's connection or transaction. False when an equal job is already
// queued: one with the same dedupe key in any status, or, for a remote link, a pending one of the
// same integration, issue and flag. That job is left as it is. Jobs queued one after another in
// one transaction keep that order (their creation time is the statement's own clock), which is
// the order in which the jobs of an issue are sent.
Result<bool> insert_outbound_job(Executor& executor, const NewJiraOutboundJob& job);

// Gives up every pending job of the integration, leased ones included, with `reason` as their
// last error; their attempt count and next attempt time stay as they are. Sent and dead jobs
// and other integrations' jobs are left alone.
Result<void> mark_pending_jobs_dead(Executor& executor, const Uuid& integration_id,
                                    std::string_view reason);

// The queue as the sender, the jobs endpoints and the hourly clean-up use it: each operation is
// one statement in autocommit on a pooled connection (the list runs two). Work that must join a
// caller's transaction uses the two free operations above instead.
//
// Every outcome update changes a job only while it is still pending, and none reports whether
// it did: a job given up while a sender held it (write-back switched off, say) stays as it was
// left, and the late outcome still succeeds.
class JiraOutboundJobRepository {
 public:
  explicit JiraOutboundJobRepository(std::shared_ptr<Pool> pool);

  // insert_outbound_job on a connection of its own.
  Result<bool> enqueue_job(const NewJiraOutboundJob& job) const;

  // Leases up to `limit` due jobs, oldest first, for `lease` (whole milliseconds count): their
  // next attempt time moves to the lease end, so no other claim takes them until it passes or
  // they are given back. Due means pending, next attempt time reached, and an integration that
  // is enabled with write-back on and not paused. A job waits while an earlier pending job of
  // the same integration and issue is not due (retrying or leased), which keeps an issue's jobs
  // in creation order across processes. Rows that another claim holds locked are skipped, not
  // waited for. The returned jobs come in no particular order.
  Result<std::vector<JiraOutboundJob>> claim_due_jobs(std::int64_t limit,
                                                      std::chrono::milliseconds lease) const;

  // Sent now; `note` as last error (none clears an earlier attempt's error). Attempts unchanged.
  Result<void> mark_job_sent(const Uuid& job_id, const std::optional<std::string>& note) const;
  // Stays pending with the caller's attempt count, next attempt time and error.
  Result<void> reschedule_job(const Uuid& job_id, std::int32_t attempts, Timestamp next_attempt_at,
                              std::string_view error) const;
  Result<void> mark_job_dead(const Uuid& job_id, std::int32_t attempts,
                             std::string_view error) const;

  // False as well for an id that names no job.
  Result<bool> is_job_pending(const Uuid& job_id) const;

  // Gives leased jobs back, due at `next_attempt_at`, without counting an attempt. An empty
  // list touches nothing.
  Result<void> release_jobs(const std::vector<Uuid>& job_ids, Timestamp next_attempt_at) const;

  // Newest first (equal times by id, descending); `status` none lists every status and is
  // otherwise compared as given. Offset and limit are bound as they are: the caller keeps them
  // within bounds. The page and the count are two statements, so under concurrent change they
  // may disagree.
  Result<JiraOutboundJobPage> list_integration_jobs(const Uuid& integration_id,
                                                    const std::optional<std::string>& status,
                                                    std::int64_t offset, std::int64_t limit) const;

  // Puts a dead job of the integration back in the queue: pending, no attempts, due now, its
  // sent time cleared; its last error stays until the next outcome. None when the integration
  // has no dead job with that id. A remote link whose integration, issue and flag already have
  // a pending refresh is refused by the one-pending-refresh rule: RecordAlreadyExists.
  Result<std::optional<JiraOutboundJob>> retry_dead_job(const Uuid& integration_id,
                                                        const Uuid& job_id) const;

  // Deletes sent jobs sent before `sent_before` and dead jobs created before `dead_before`;
  // pending jobs are never deleted. Answers how many went.
  Result<std::uint64_t> purge_old_jobs(Timestamp sent_before, Timestamp dead_before) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// How long the hourly clean-up keeps finished jobs: sent ones from their sending, dead ones
// from their creation.
inline constexpr std::chrono::seconds kSentJobRetention{30 * 86'400};
inline constexpr std::chrono::seconds kDeadJobRetention{90 * 86'400};

}  // namespace quorvel::db
