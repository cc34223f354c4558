// The jobs of the Jira write-back outbox (`jira_outbound_jobs`) as the queue hands them out and
// takes them in: one per piece of work owed to a Jira issue (a comment, a remote link to a flag,
// the deletion of that link). The queue never reads a job's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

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
  bool operator==(const JiraOutboundJob&) const = default;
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

// One page of an integration's jobs, newest first, and the number of its jobs in that status.
struct JiraOutboundJobPage {
  std::vector<JiraOutboundJob> items;
  std::int64_t total = 0;
};

}  // namespace quorvel::db
