// The outbox of Jira write-back (`jira_outbound_jobs`): one row per piece of work owed to a
// Jira issue (a comment, a remote link to a flag, the deletion of that link). Producers queue
// jobs inside the transaction of the change that caused them, so a job exists exactly when its
// cause was committed; all queue state lives in the table, so that several server processes can
// share it.
//
// What a job's payload holds and how its dedupe key is formed are the producers' business: the
// queue never reads the payload.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

enum class JiraOutboundJobKind { Comment, RemoteLink, RemoteLinkDelete };

// "comment", "remote_link", "remote_link_delete": the stored words.
std::string_view db_text(JiraOutboundJobKind kind);

// One stored job, columns in table order.
struct JiraOutboundJob {
  Uuid id;
  Uuid integration_id;
  std::string issue_key;
  std::optional<Uuid> feature_id;  // none once the flag is deleted
  std::string kind;                // the stored word
  nlohmann::json payload;
  std::string dedupe_key;
  std::string status;  // "pending" (waiting or leased), "sent" or "dead"
  int attempts = 0;
  Timestamp next_attempt_at;  // also the end of a lease while claimed
  std::optional<std::string> last_error;
  Timestamp created_at;
  std::optional<Timestamp> sent_at;
};

// What a producer queues; the job starts pending, with no attempt, due at once.
struct NewJiraOutboundJob {
  Uuid integration_id;
  std::string issue_key;
  std::optional<Uuid> feature_id;
  JiraOutboundJobKind kind = JiraOutboundJobKind::Comment;
  nlohmann::json payload = nlohmann::json::object();
  std::string dedupe_key;
};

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

}  // namespace quorvel::db
