/*
 * Deletes outdated login and Jira records one table after another and adds up what went. A pass
 * walks the repositories in a fixed order, turns the first error into its own result and otherwise
 * fills one set of counts. Those counts decide whether a summary is logged, and the same summary
 * text names each of them. The periodic task wraps such a pass in a closure that keeps the
 * scheduler alive and reports only success or failure.
 */
#include "scheduler/token_cleanup.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/log.hpp"
#include "core/time.hpp"

namespace quorvel::scheduler {
namespace {

// The repositories answer signed counts of a DELETE, which are never negative.
Result<std::uint64_t> deleted(Result<std::int64_t> count) {
  // The error goes through unchanged, so run_pass() can treat these counts like those of the other
  // repositories.
  if (!count) return std::unexpected(count.error());
  return static_cast<std::uint64_t>(*count);
}

}  // namespace

// Decides whether a pass logs at all. A counter left out of this sum would let a pass that deleted
// only such rows end without a summary.
std::uint64_t TokenCleanupCounts::total() const {
  return access_tokens + refresh_tokens + sso_login_states + sso_login_codes + jira_events +
         jira_outbound_jobs + cli_device_logins + saml_assertion_ids + pending_saml_logins;
}

// The arguments must stand in the order of the placeholders: all nine are plain unsigned numbers,
// so two swapped ones would still compile and report wrong tables.
std::string token_cleanup_summary(const TokenCleanupCounts& c) {
  return fmt::format(
      "Token cleanup deleted {} access token(s), {} refresh token(s), {} SSO login state(s), {} "
      "SSO login code(s), {} Jira event(s), {} Jira outbound job(s), {} CLI device login(s), {} "
      "SAML assertion ID(s) and {} pending SAML login(s)",
      c.access_tokens, c.refresh_tokens, c.sso_login_states, c.sso_login_codes, c.jira_events,
      c.jira_outbound_jobs, c.cli_device_logins, c.saml_assertion_ids, c.pending_saml_logins);
}

// The two unique pointers become shared pointers to const here. A null one stays null, which is
// how run_pass() knows to skip that table.
TokenCleanupScheduler::TokenCleanupScheduler(
    db::JwtTokenRepository access_tokens, db::RefreshTokenRepository refresh_tokens,
    db::SsoLoginStateRepository login_states, db::SsoLoginCodeRepository login_codes,
    db::CliDeviceAuthorizationRepository device_logins,
    std::unique_ptr<db::JiraEventRepository> jira_events,
    std::unique_ptr<db::JiraOutboundJobRepository> jira_jobs,
    std::optional<db::SsoSamlRepository> saml)
    : access_tokens_(std::move(access_tokens)),
      refresh_tokens_(std::move(refresh_tokens)),
      login_states_(std::move(login_states)),
      login_codes_(std::move(login_codes)),
      device_logins_(std::move(device_logins)),
      jira_events_(std::move(jira_events)),
      jira_jobs_(std::move(jira_jobs)),
      saml_(std::move(saml)) {}

Result<TokenCleanupCounts> TokenCleanupScheduler::run_pass() const {
  TokenCleanupCounts counts;
  auto access = deleted(access_tokens_.purge());
  if (!access) return std::unexpected(access.error());
  counts.access_tokens = *access;
  auto refresh = deleted(refresh_tokens_.purge_expired());
  if (!refresh) return std::unexpected(refresh.error());
  counts.refresh_tokens = *refresh;
  auto login_states = login_states_.purge_expired_states();
  if (!login_states) return std::unexpected(login_states.error());
  counts.sso_login_states = *login_states;
  auto login_codes = login_codes_.purge_expired_codes();
  if (!login_codes) return std::unexpected(login_codes.error());
  counts.sso_login_codes = *login_codes;
  // Without the repository the count keeps its initial 0, so the summary shows 0 for a table that
  // was not looked at.
  if (jira_events_) {
    auto events = jira_events_->delete_events_before(now() - db::kJiraEventRetention);
    if (!events) return std::unexpected(events.error());
    counts.jira_events = *events;
  }
  if (jira_jobs_) {
    // One reading of the clock serves both cut-offs, so they differ by exactly the difference of
    // the two retentions.
    const Timestamp at = now();
    auto jobs = jira_jobs_->purge_old_jobs(at - db::kSentJobRetention, at - db::kDeadJobRetention);
    if (!jobs) return std::unexpected(jobs.error());
    counts.jira_outbound_jobs = *jobs;
  }
  auto device_logins = device_logins_.purge_expired();
  if (!device_logins) return std::unexpected(device_logins.error());
  counts.cli_device_logins = *device_logins;
  if (saml_) {
    auto assertion_ids = saml_->purge_expired_assertion_ids();
    if (!assertion_ids) return std::unexpected(assertion_ids.error());
    counts.saml_assertion_ids = *assertion_ids;
    auto pending_logins = saml_->purge_expired_pending_logins();
    // A failure this late still discards the counts gathered so far: the caller gets only the
    // error, and no summary is logged for the rows already deleted.
    if (!pending_logins) return std::unexpected(pending_logins.error());
    counts.pending_saml_logins = *pending_logins;
  }

  if (counts.total() > 0)
    log::get(kTokenCleanupLogTarget)->info("{}", token_cleanup_summary(counts));
  return counts;
}

PeriodicTask token_cleanup_task(TokenCleanupScheduler scheduler) {
  // Shared ownership lets the closure, and copies of it, use one scheduler for as long as the task
  // exists.
  auto shared = std::make_shared<const TokenCleanupScheduler>(std::move(scheduler));
  return PeriodicTask{
      .log_target = std::string(kTokenCleanupLogTarget),
      .start_message = std::nullopt,
      .period = kTokenCleanupPeriod,
      .first_delay = {},
      .late_ticks = LateTicks::CatchUp,
      .pass = [shared]() -> Result<void> {
        auto pass = shared->run_pass();
        // The counts are dropped on success because run_pass() has already logged them.
        if (!pass) return std::unexpected(pass.error());
        return {};
      },
      .failure_message = "Token cleanup scheduler encountered an error: {}",
      .failure_level = spdlog::level::warn,
  };
}

}  // namespace quorvel::scheduler
