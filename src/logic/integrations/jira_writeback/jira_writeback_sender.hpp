// The Jira write-back sender: empties the outbox that the capture fills. Each pass claims the
// due jobs, sends each one to the Jira site of its integration (a comment, a remote link to a
// flag's page, the deletion of that link) and records the result on the job: sent, retried
// later with a growing delay, or dead.
//
// The jobs of one integration and issue go strictly in the order they were created: a job that
// must wait holds back the later jobs of its issue. A 401 from Jira means the credential no
// longer works, so write-back of the whole integration is paused until an administrator resumes
// it; a 403 only refuses that one job (a permission on one issue), which dies while the rest go
// on. An integration whose settings cannot make a client is paused the same way.
//
// Jira's answers are kept only as redacted excerpts; the credential never reaches a stored
// error or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/sections.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/integrations/external_link.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "database/pool.hpp"
#include "database/targeting/environment.hpp"
#include "logic/integrations/jira_writeback/jira_client.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kJiraWritebackSenderLogTarget =
    "cindral_backend::scheduler::jira_writeback_sender";

inline constexpr std::chrono::seconds kJiraWritebackSenderPeriod{5};
inline constexpr std::int64_t kJiraWritebackClaimLimit = 50;
inline constexpr std::chrono::seconds kJiraWritebackLease{300};
// A pass starts a job only while this much of its lease is left: one request's limit and room
// for the store calls around it. Past that, another process may already claim the job again, so
// the rest are given back rather than risk sending them twice.
inline constexpr std::chrono::milliseconds kJiraWritebackLeaseReserve =
    kJiraRequestTimeout + std::chrono::seconds(20);
// The longest wait a Retry-After can ask of a job.
inline constexpr std::uint64_t kJiraRetryAfterCapSecs = 21'600;

// The wait after a failed try, by the job's attempts before it: 30 s, 2 min, 10 min, 1 h, 6 h;
// none from the sixth try on, where the job dies instead.
std::optional<std::chrono::seconds> jira_backoff_step(std::int64_t attempts_before);

// `now + delay`; when that cannot be represented, now plus the backoff step that the attempt
// number (1 to 5) stands for, else now.
Timestamp next_attempt_time(Timestamp now, std::chrono::seconds delay, std::int64_t attempt_number);

// The loop's state, built once at start-up over the shared pool; one pass at a time.
struct JiraWritebackSender {
  db::JiraOutboundJobRepository jobs;
  std::unique_ptr<db::JiraIntegrationRepository> integrations;
  std::unique_ptr<db::ExternalLinkRepository> links;
  std::unique_ptr<db::FeatureRepository> features;
  std::unique_ptr<db::EnvironmentRepository> environments;
  config::JiraConfig jira;
  // Base of the flag pages that remote links point at; none: remote links cannot be made.
  std::optional<std::string> ui_base_url;
  std::chrono::seconds period = kJiraWritebackSenderPeriod;
  // Opens the stored credentials; none: no credential opens.
  std::shared_ptr<const crypto::EncryptionKey> key;
  // None: the libcurl client.
  std::shared_ptr<const outbound::OutgoingHttp> http;
  std::shared_ptr<const Clock> clock = system_clock();
};

// The state over `pool`, with copies of the Jira settings, the UI base URL and the server
// encryption key as they are at start-up.
std::shared_ptr<JiraWritebackSender> new_jira_writeback_sender(const config::JiraConfig& jira,
                                                               config::JiraUiBaseUrl ui_base_url,
                                                               std::shared_ptr<db::Pool> pool);

// What performing one job tells the pass.
struct JobOutcome {
  enum class Kind {
    Done,              // sent or skipped: the next job of the issue goes on
    Dead,              // given up: the next job of the issue goes on
    Retry,             // waits until `next_attempt_at`; the later jobs of the issue wait with it
    PauseIntegration,  // Jira refused the credential: pause write-back with `reason`
  };
  Kind kind = Kind::Done;
  Timestamp next_attempt_at{};
  std::string reason;
  bool operator==(const JobOutcome&) const = default;
};

// Performs one claimed job with the integration's client and records its result on the job
// (a failed record is logged, and the outcome stands). BLOCKS for the call to Jira, at most 10 s.
JobOutcome process_outbound_job(const JiraWritebackSender& state, const JiraClient& client,
                                const db::JiraOutboundJob& job);

// Sets the integration's pause reason; a failure is logged and swallowed.
void pause_integration_writeback(const JiraWritebackSender& state, const Uuid& integration_id,
                                 const std::string& reason);

// Gives the jobs back, due at `next_attempt_at`, without counting an attempt; a failure is
// logged and swallowed.
void release_claimed_jobs(const JiraWritebackSender& state,
                          const std::vector<db::JiraOutboundJob>& jobs, Timestamp next_attempt_at);

// One pass: claims up to 50 due jobs for 300 s and handles them by integration and issue, one
// request at a time. When a slow Jira has used up the lease but for its reserve, the jobs not yet
// started are given back, due at once, and the pass ends. Nothing fails it: a failed claim is
// logged and ends the pass, every other failure ends at most the group or job concerned.
// Answers the number of jobs claimed.
// BLOCKS for the calls to Jira: run it off the I/O threads.
std::size_t send_jira_writeback_jobs(const JiraWritebackSender& state);

}  // namespace quorvel::logic
