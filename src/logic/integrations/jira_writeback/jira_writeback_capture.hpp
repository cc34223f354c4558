// The Jira write-back capture: turns what the activity log records about a flag (stage
// decisions, deployments, rollbacks, kill switches, rollbacks to an earlier version, issue links
// made and removed) into write-back jobs for the Jira issues linked to the flag, one per issue
// and integration of the flag's team that has write-back on. It queues jobs only; the sender
// delivers them.
//
// Each pass reads the activity recorded since a stored cursor, re-reading the minute before it:
// an activity row carries the start time of its transaction, so a row may commit well after
// rows stamped later than it. Jobs derived twice carry the same dedupe key, and the queue keeps
// the first. A row that commits more than a minute after its stamp is not written back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/user.hpp"
#include "database/integrations/external_link.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kJiraWritebackCaptureLogTarget =
    "cindral_backend::scheduler::jira_writeback_capture";

inline constexpr std::chrono::seconds kJiraWritebackCapturePeriod{5};
// Activity younger than this (by the database clock) is left for a later pass.
inline constexpr std::chrono::seconds kJiraWritebackCaptureLag{2};
// How far before the cursor each pass reads again.
inline constexpr std::chrono::seconds kJiraWritebackCaptureOverlap{60};
inline constexpr std::int64_t kJiraWritebackCapturePageSize = 500;

// The activity types that can give write-back jobs, in the order the read names them.
const std::vector<std::string>& jira_writeback_activity_types();

// The loop's state, over the shared pool; one pass at a time.
struct JiraWritebackCapture {
  std::chrono::microseconds lag = kJiraWritebackCaptureLag;
  std::chrono::seconds period = kJiraWritebackCapturePeriod;
  db::ActivityLogRepository activities;
  std::unique_ptr<db::ExternalLinkRepository> links;
  std::unique_ptr<db::JiraIntegrationRepository> integrations;
  db::UserRepository users;
  std::shared_ptr<db::Pool> pool;
};

std::shared_ptr<JiraWritebackCapture> new_jira_writeback_capture(std::shared_ptr<db::Pool> pool);

// What one pass has read once and reads no more: flags with their Jira issues, teams with their
// integrations that take write-back, actors' display names and the integrations' shadow users.
struct CaptureMemo {
  struct Flag {
    Uuid team_id;
    std::string key;
    std::vector<std::string> issue_keys;  // of the flag's Jira links, oldest link first
  };
  struct Integration {
    Uuid id;
    bool comments = false;
    bool remote_link = false;
  };
  // None: no flag has the id.
  std::unordered_map<Uuid, std::optional<Flag>> flags;
  // By name, then id; empty when none of the team's integrations takes write-back.
  std::unordered_map<Uuid, std::vector<Integration>> teams;
  std::unordered_map<Uuid, std::optional<std::string>> display_names;
  std::optional<std::unordered_set<Uuid>> shadow_users;
};

// One pass: reads every page of captured activity between the cursor (less the overlap) and
// the database's now less the lag, and queues the jobs of each page in one transaction that also
// moves the cursor. A row whose job cannot be queued is skipped with a warning and none of its
// jobs stay; any other failure ends the pass, keeping the pages committed before it. The first
// pass only creates the cursor. Answers the number of jobs queued (repeats of queued jobs not
// counted).
Result<std::uint64_t> capture_jira_writeback_jobs(const JiraWritebackCapture& state);

// The jobs of one activity row, in the order they are queued: per issue, per integration, the
// comment before the remote link. Reads what the memo does not hold yet.
Result<std::vector<db::NewJiraOutboundJob>> jobs_for_activity(const JiraWritebackCapture& state,
                                                              const db::ActivityLog& row,
                                                              CaptureMemo& memo);

}  // namespace quorvel::logic
