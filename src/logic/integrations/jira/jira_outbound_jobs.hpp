// The write-back outbox of one Jira integration as the people who manage it see it: its jobs,
// newest first, optionally of one status, and a dead job put back in the queue so that the
// sender tries it again from scratch. Neither reads the caller nor records activity: the access
// policy has admitted the caller before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"

namespace quorvel::logic {

inline constexpr std::int64_t kJiraJobPageDefaultLimit = 50;
inline constexpr std::int64_t kJiraJobPageMaxLimit = 200;

// The status filter of the job list: trimmed; nothing left (or no text) lists every status,
// else exactly "pending", "sent" or "dead": "status must be pending, sent or dead".
Result<std::optional<std::string>> parse_job_status_filter(std::optional<std::string_view> text);

// One page of the integration's jobs and how many of its jobs match the filter; none when no
// integration has the id. Jobs of a switched-off integration are listed as well.
Result<std::optional<db::JiraOutboundJobPage>> list_jira_outbound_jobs(
    const db::JiraIntegrationRepository& integrations, const db::JiraOutboundJobRepository& jobs,
    const Uuid& integration_id, const std::optional<std::string>& status, std::int64_t offset,
    std::int64_t limit);

// What a retry came to. Only Retried changed anything.
enum class JobRetryOutcome {
  Retried,
  IntegrationMissing,
  // The integration or its write-back is switched off: a retried job would wait for nothing.
  WritebackOff,
  // No dead job of this integration has the id: absent, another integration's, pending or sent.
  NotDead,
  // A pending remote-link job of the same issue and flag already does what this one would.
  Covered,
};

struct JobRetry {
  JobRetryOutcome outcome = JobRetryOutcome::Retried;
  std::optional<db::JiraOutboundJob> job;  // for Retried: pending, no attempts, due now
};

// Puts a dead job of the integration back in the queue. A paused integration passes: its job
// waits until the pause ends, as the claim leaves paused integrations alone.
Result<JobRetry> retry_jira_outbound_job(const db::JiraIntegrationRepository& integrations,
                                         const db::JiraOutboundJobRepository& jobs,
                                         const Uuid& integration_id, const Uuid& job_id);

}  // namespace quorvel::logic
