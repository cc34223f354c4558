#include "logic/integrations/jira/jira_writeback_sender.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <expected>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/integrations/jira/jira_writeback_documents.hpp"
#include "logic/integrations/jira/jira_writeback_jobs.hpp"

namespace quorvel::logic {
namespace {

using std::chrono::seconds;

constexpr std::array<seconds, 5> kSenderBackoffSteps = {seconds(30), seconds(120), seconds(600),
                                                        seconds(3600), seconds(21'600)};

constexpr std::string_view kSenderInternalFailure = "transport error: internal error";

std::shared_ptr<spdlog::logger> sender_log() { return log::get(kJiraWritebackSenderLogTarget); }

// Jira's status as the log lines show it: "Some(503)", or "None" without an answer.
std::string sender_status_text(std::optional<std::uint16_t> status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

std::int32_t next_attempt_count(std::int32_t attempts) {
  return attempts == std::numeric_limits<std::int32_t>::max() ? attempts : attempts + 1;
}

// The texts that must not be stored: the credential in every form it travels in.
std::string sender_redacted(const JiraClient& client, std::string text) {
  return redact_secrets(std::move(text), jira_redaction_secrets(client.auth));
}

// --- recording a result ---------------------------------------------------------------------

void log_store_failure(const db::JiraOutboundJob& job, const ServiceError& error) {
  sender_log()->warn("Jira write-back sender could not store the result of job {}: {}", job.id,
                     error);
}

JobOutcome record_sent(const JiraWritebackSender& state, const db::JiraOutboundJob& job,
                       std::optional<std::string> note) {
  if (auto stored = state.jobs.mark_job_sent(job.id, note); !stored) {
    log_store_failure(job, stored.error());
  }
  return {.kind = JobOutcome::Kind::Done};
}

JobOutcome record_dead(const JiraWritebackSender& state, const db::JiraOutboundJob& job,
                       std::string_view error) {
  if (auto stored = state.jobs.mark_job_dead(job.id, next_attempt_count(job.attempts), error);
      !stored) {
    log_store_failure(job, stored.error());
  }
  return {.kind = JobOutcome::Kind::Dead};
}

void log_job_line(std::string_view what, const db::JiraOutboundJob& job,
                  std::optional<std::uint16_t> status) {
  sender_log()->warn("Jira write-back job {} (integration {}, issue {}) {}, status {}", job.id,
                     job.integration_id, job.issue_key, what, sender_status_text(status));
}

JobOutcome give_up(const JiraWritebackSender& state, const db::JiraOutboundJob& job,
                   std::optional<std::uint16_t> status, std::string_view error) {
  log_job_line("is dead", job, status);
  return record_dead(state, job, error);
}

// Retries after `delay`, or gives up once the job has had its six tries.
JobOutcome retry_or_give_up(const JiraWritebackSender& state, const db::JiraOutboundJob& job,
                            std::optional<std::uint16_t> status, std::optional<seconds> delay,
                            std::string_view error) {
  if (!delay) return give_up(state, job, status, error);
  log_job_line("will retry", job, status);
  const auto attempts = next_attempt_count(job.attempts);
  const Timestamp next = next_attempt_time(state.clock->now(), *delay, attempts);
  if (auto stored = state.jobs.reschedule_job(job.id, attempts, next, error); !stored) {
    log_store_failure(job, stored.error());
  }
  return {.kind = JobOutcome::Kind::Retry, .next_attempt_at = next};
}

// --- judging an exchange --------------------------------------------------------------------

// What came of one try: Jira's answer, or the text of a failure without one (no answer, or a
// lookup of the store that the job needed).
using SenderExchange = std::expected<JiraAnswer, std::string>;

JobOutcome judge_exchange(const JiraWritebackSender& state, const JiraClient& client,
                          const db::JiraOutboundJob& job, const SenderExchange& exchange,
                          bool deleting_link) {
  const auto steps_left = jira_backoff_step(job.attempts);
  if (!exchange) return retry_or_give_up(state, job, std::nullopt, steps_left, exchange.error());

  const auto status = exchange->status;
  if ((status >= 200 && status <= 299) || (status == 404 && deleting_link)) {
    return record_sent(state, job, std::nullopt);
  }
  const std::string error =
      fmt::format("{}: {}", status, sender_redacted(client, exchange->body_excerpt));
  if (status == 401) {
    // The credential itself is refused: nothing of the integration can go until it is mended.
    log_job_line("paused the integration", job, status);
    record_dead(state, job, error);
    return {.kind = JobOutcome::Kind::PauseIntegration,
            .reason = fmt::format("Jira returned {} at {}", status,
                                  format_rfc3339(state.clock->now(), Rfc3339Style::PlusZero))};
  }
  if (status == 429) {
    auto delay = steps_left;
    if (delay && exchange->retry_after_secs) {
      const auto asked = std::min(*exchange->retry_after_secs, kJiraRetryAfterCapSecs);
      delay = std::max(*delay, seconds(static_cast<seconds::rep>(asked)));
    }
    return retry_or_give_up(state, job, status, delay, error);
  }
  if (status >= 500 && status <= 599)
    return retry_or_give_up(state, job, status, steps_left, error);
  // A 403 is a refusal of this one issue or action, like any other status here: the job dies
  // and the integration's other jobs go on.
  return give_up(state, job, status, error);
}

SenderExchange exchange_with(const JiraClient& client, JiraRequest request) {
  auto outcome = send_jira_request(client, request);
  if (!outcome) return std::unexpected("transport error: " + outcome.error().kind);
  return std::move(*outcome);
}

std::string sender_json_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- the three kinds ------------------------------------------------------------------------

JobOutcome send_comment(const JiraWritebackSender& state, const JiraClient& client,
                        const db::JiraOutboundJob& job) {
  const auto payload = read_comment_payload(job.payload);
  if (!payload) return record_dead(state, job, "comment has no lines");
  return judge_exchange(
      state, client, job,
      exchange_with(client, {.method = "POST",
                             .url = build_jira_issue_url(client, job.issue_key, "comment"),
                             .query = {},
                             .json_body = sender_json_text(
                                 build_comment_body(payload->lines, client.uses_api_v2))}),
      false);
}

// The request that puts the flag's remote link on the issue, or what to record instead.
std::expected<JiraRequest, JobOutcome> remote_link_request(const JiraWritebackSender& state,
                                                           const JiraClient& client,
                                                           const db::JiraOutboundJob& job) {
  const auto internal = [&] {
    return judge_exchange(state, client, job, std::unexpected(std::string(kSenderInternalFailure)),
                          false);
  };
  if (!job.feature_id) return std::unexpected(record_sent(state, job, "skipped: feature deleted"));
  const Uuid& feature_id = *job.feature_id;

  const auto flag = state.links->get_feature_team_and_key(feature_id);
  if (!flag) return std::unexpected(internal());
  if (!*flag) return std::unexpected(record_sent(state, job, "skipped: feature deleted"));

  const auto links = state.links->list_feature_links(feature_id);
  if (!links) return std::unexpected(internal());
  const bool linked = std::ranges::any_of(*links, [&](const db::ExternalLinkRow& link) {
    return link.system == db::kJiraLinkSystem &&
           text::iequals_ascii(link.external_key, job.issue_key);
  });
  if (!linked) return std::unexpected(record_sent(state, job, "skipped: issue no longer linked"));

  if (!state.ui_base_url) {
    return std::unexpected(record_dead(state, job, "ui base URL is not configured"));
  }

  auto stages = state.features->list_feature_stages(feature_id);
  if (!stages) return std::unexpected(internal());
  std::ranges::stable_sort(*stages, {}, &db::FeatureStageRow::order_index);
  std::vector<JiraLinkStage> shown;
  for (const auto& stage : *stages) {
    auto environment = state.environments->get_environment(stage.environment_id);
    if (!environment) {
      if (environment.error().kind() == ErrorKind::NotFound) continue;
      return std::unexpected(internal());
    }
    shown.push_back({.environment_name = environment->name, .status = stage.status});
  }

  return JiraRequest{.method = "POST",
                     .url = build_jira_issue_url(client, job.issue_key, "remotelink"),
                     .query = {},
                     .json_body = sender_json_text(
                         build_remote_link_body(feature_id, remote_link_title((*flag)->key, shown),
                                                flag_page_url(*state.ui_base_url, feature_id)))};
}

JobOutcome send_remote_link(const JiraWritebackSender& state, const JiraClient& client,
                            const db::JiraOutboundJob& job) {
  auto request = remote_link_request(state, client, job);
  if (!request) return request.error();
  return judge_exchange(state, client, job, exchange_with(client, std::move(*request)), false);
}

JobOutcome send_remote_link_delete(const JiraWritebackSender& state, const JiraClient& client,
                                   const db::JiraOutboundJob& job) {
  const auto payload = read_unlink_payload(job.payload);
  if (!payload) return record_dead(state, job, "remote link delete has no featureId");
  return judge_exchange(
      state, client, job,
      exchange_with(client, {.method = "DELETE",
                             .url = build_jira_issue_url(client, job.issue_key, "remotelink"),
                             .query = {{"globalId", remote_link_global_id(payload->feature_id)}},
                             .json_body = std::nullopt}),
      true);
}

// --- the pass -------------------------------------------------------------------------------

struct IntegrationSendState {
  enum class Kind { Ready, PauseWith, Skip };
  Kind kind = Kind::Skip;
  std::optional<JiraClient> client;
  std::string reason;
};

IntegrationSendState integration_send_state(const JiraWritebackSender& state,
                                            const Uuid& integration_id) {
  const auto loaded = state.integrations->get_integration(integration_id);
  if (!loaded) {
    sender_log()->warn("Jira write-back sender could not load integration {}: {}", integration_id,
                       loaded.error());
    return {};
  }
  if (!*loaded) return {};
  const db::JiraIntegration& integration = **loaded;
  if (!integration.enabled || !integration.writeback_enabled ||
      integration.writeback_paused_reason) {
    return {};
  }

  auto client = writeback_client_for_integration(integration, state.jira.allow_insecure_http,
                                                 state.key.get(), state.http);
  if (client) {
    if (!*client) {
      return {.kind = IntegrationSendState::Kind::PauseWith,
              .client = std::nullopt,
              .reason = "write-back is not configured"};
    }
    return {.kind = IntegrationSendState::Kind::Ready, .client = std::move(**client), .reason = {}};
  }
  const ServiceError& error = client.error();
  if (error.kind() != ErrorKind::InvalidInput) {
    sender_log()->warn("Jira write-back sender could not build a client for {}: {}", integration_id,
                       error);
    return {};
  }
  std::string reason = error.text().find("cannot be decrypted") != std::string::npos
                           ? std::string("credential cannot be decrypted")
                           : error.text();
  return {.kind = IntegrationSendState::Kind::PauseWith,
          .client = std::nullopt,
          .reason = std::move(reason)};
}

// Groups sort by the integration id's bytes, then the issue key's bytes.
using SenderGroupKey = std::pair<Uuid, std::string>;
using SenderGroups = std::map<SenderGroupKey, std::vector<db::JiraOutboundJob>>;

// Whether the group ran into the end of the claim's lease, leaving its unstarted jobs with
// the caller.
enum class GroupEnd { Finished, LeaseRunningOut };

// Sends the group's jobs in order; on `LeaseRunningOut`, `unstarted` holds the jobs from the
// first one not started.
GroupEnd send_group(const JiraWritebackSender& state, IntegrationSendState& integration,
                    const Uuid& integration_id, const std::vector<db::JiraOutboundJob>& group,
                    Timestamp last_start, std::vector<db::JiraOutboundJob>& unstarted) {
  const Timestamp now = state.clock->now();
  if (integration.kind == IntegrationSendState::Kind::Skip) {
    release_claimed_jobs(state, group, now);
    return GroupEnd::Finished;
  }
  if (integration.kind == IntegrationSendState::Kind::PauseWith) {
    pause_integration_writeback(state, integration_id, integration.reason);
    integration = {};
    release_claimed_jobs(state, group, now);
    return GroupEnd::Finished;
  }
  for (std::size_t at = 0; at < group.size(); ++at) {
    const auto& job = group[at];
    if (state.clock->now() > last_start) {
      unstarted.assign(group.begin() + static_cast<std::ptrdiff_t>(at), group.end());
      return GroupEnd::LeaseRunningOut;
    }
    // Changed since the claim (given up when write-back was switched off, say): not ours.
    const auto pending = state.jobs.is_job_pending(job.id);
    if (!pending || !*pending) continue;

    const JobOutcome outcome = process_outbound_job(state, *integration.client, job);
    if (outcome.kind == JobOutcome::Kind::Done || outcome.kind == JobOutcome::Kind::Dead) continue;
    const std::vector<db::JiraOutboundJob> rest(group.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                group.end());
    if (outcome.kind == JobOutcome::Kind::Retry) {
      release_claimed_jobs(state, rest, outcome.next_attempt_at);
      return GroupEnd::Finished;
    }
    pause_integration_writeback(state, integration_id, outcome.reason);
    integration = {};
    release_claimed_jobs(state, rest, state.clock->now());
    return GroupEnd::Finished;
  }
  return GroupEnd::Finished;
}

}  // namespace

std::optional<std::chrono::seconds> jira_backoff_step(std::int64_t attempts_before) {
  if (attempts_before < 0) attempts_before = 0;
  if (attempts_before >= static_cast<std::int64_t>(kSenderBackoffSteps.size())) {
    return std::nullopt;
  }
  return kSenderBackoffSteps[static_cast<std::size_t>(attempts_before)];
}

Timestamp next_attempt_time(Timestamp now, std::chrono::seconds delay,
                            std::int64_t attempt_number) {
  if (auto at = checked_add(now, delay)) return *at;
  if (attempt_number >= 1 && attempt_number <= 5) {
    if (auto at = checked_add(now, *jira_backoff_step(attempt_number - 1))) return *at;
  }
  return now;
}

std::shared_ptr<JiraWritebackSender> new_jira_writeback_sender(const config::JiraConfig& jira,
                                                               config::JiraUiBaseUrl ui_base_url,
                                                               std::shared_ptr<db::Pool> pool) {
  const crypto::EncryptionKey* key = crypto::loaded_key(crypto::load_encryption_key());
  return std::make_shared<JiraWritebackSender>(JiraWritebackSender{
      .jobs = db::JiraOutboundJobRepository(pool),
      .integrations = std::make_unique<db::JiraIntegrationRepository>(pool),
      .links = std::make_unique<db::ExternalLinkRepository>(pool),
      .features = std::make_unique<db::FeatureRepository>(pool),
      .environments = std::make_unique<db::EnvironmentRepository>(pool),
      .jira = jira,
      .ui_base_url = std::move(ui_base_url.value),
      .key = key ? std::make_shared<const crypto::EncryptionKey>(*key) : nullptr,
  });
}

JobOutcome process_outbound_job(const JiraWritebackSender& state, const JiraClient& client,
                                const db::JiraOutboundJob& job) {
  if (job.kind == db::db_text(db::JiraOutboundJobKind::Comment)) {
    return send_comment(state, client, job);
  }
  if (job.kind == db::db_text(db::JiraOutboundJobKind::RemoteLink)) {
    return send_remote_link(state, client, job);
  }
  if (job.kind == db::db_text(db::JiraOutboundJobKind::RemoteLinkDelete)) {
    return send_remote_link_delete(state, client, job);
  }
  return record_dead(state, job, "unknown job kind");
}

void pause_integration_writeback(const JiraWritebackSender& state, const Uuid& integration_id,
                                 const std::string& reason) {
  if (auto paused = state.integrations->set_writeback_paused_reason(integration_id, reason);
      !paused) {
    sender_log()->warn("Jira write-back sender could not pause integration {}: {}", integration_id,
                       paused.error());
  }
}

void release_claimed_jobs(const JiraWritebackSender& state,
                          const std::vector<db::JiraOutboundJob>& jobs, Timestamp next_attempt_at) {
  std::vector<Uuid> ids;
  ids.reserve(jobs.size());
  for (const auto& job : jobs) ids.push_back(job.id);
  if (auto released = state.jobs.release_jobs(ids, next_attempt_at); !released) {
    sender_log()->warn("Jira write-back sender could not release jobs: {}", released.error());
  }
}

std::size_t send_jira_writeback_jobs(const JiraWritebackSender& state) {
  // Read before the claim, so that the lease is taken to end no later than it does.
  const Timestamp last_start =
      state.clock->now() + kJiraWritebackLease -
      std::chrono::duration_cast<std::chrono::microseconds>(kJiraWritebackLeaseReserve);
  auto claimed = state.jobs.claim_due_jobs(kJiraWritebackClaimLimit, kJiraWritebackLease);
  if (!claimed) {
    sender_log()->warn("Jira write-back sender could not claim jobs: {}", claimed.error());
    return 0;
  }
  if (claimed->empty()) return 0;

  std::ranges::stable_sort(*claimed,
                           [](const db::JiraOutboundJob& a, const db::JiraOutboundJob& b) {
                             return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
                           });
  SenderGroups groups;
  for (auto& job : *claimed) {
    groups[{job.integration_id, job.issue_key}].push_back(job);
  }

  std::unordered_map<Uuid, IntegrationSendState> integrations;
  for (auto group = groups.begin(); group != groups.end(); ++group) {
    const Uuid& integration_id = group->first.first;
    auto found = integrations.find(integration_id);
    if (found == integrations.end()) {
      found =
          integrations.emplace(integration_id, integration_send_state(state, integration_id)).first;
    }
    std::vector<db::JiraOutboundJob> unstarted;
    if (send_group(state, found->second, integration_id, group->second, last_start, unstarted) ==
        GroupEnd::LeaseRunningOut) {
      for (auto later = std::next(group); later != groups.end(); ++later) {
        unstarted.insert(unstarted.end(), later->second.begin(), later->second.end());
      }
      release_claimed_jobs(state, unstarted, state.clock->now());
      break;
    }
  }
  return claimed->size();
}

}  // namespace quorvel::logic
