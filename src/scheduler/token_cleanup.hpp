// The token cleanup task: once an hour it deletes the login records nobody can use any more:
// expired access-token records and those revoked more than a week ago, refresh tokens a day
// past their expiry, expired SSO logins in flight, SSO login codes a day past their expiry, and
// expired device logins; inbound Jira events past their 30 days, and Jira write-back jobs sent
// more than 30 days ago or created more than 90 days ago and dead; expired SAML assertion ids
// and pending SAML logins. Every
// record it deletes is refused by every request already, so the deletions race harmlessly with
// requests and with the passes of other server processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/identity/cli_device_authorization.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/identity/saml/saml_store.hpp"
#include "database/identity/sso/sso_login_code.hpp"
#include "database/identity/sso/sso_login_state.hpp"
#include "database/integrations/jira_event.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

inline constexpr std::string_view kTokenCleanupLogTarget =
    "cindral_backend::scheduler::token_cleanup";
inline constexpr std::chrono::seconds kTokenCleanupPeriod{3600};

// Rows deleted by one pass, per table.
struct TokenCleanupCounts {
  std::uint64_t access_tokens = 0;
  std::uint64_t refresh_tokens = 0;
  std::uint64_t sso_login_states = 0;
  std::uint64_t sso_login_codes = 0;
  std::uint64_t jira_events = 0;
  std::uint64_t jira_outbound_jobs = 0;
  std::uint64_t cli_device_logins = 0;
  std::uint64_t saml_assertion_ids = 0;
  std::uint64_t pending_saml_logins = 0;

  std::uint64_t total() const;
  bool operator==(const TokenCleanupCounts&) const = default;
};

// "Token cleanup deleted {n} access token(s), ... and {n} pending SAML login(s)".
std::string token_cleanup_summary(const TokenCleanupCounts& counts);

class TokenCleanupScheduler {
 public:
  TokenCleanupScheduler(db::JwtTokenRepository access_tokens,
                        db::RefreshTokenRepository refresh_tokens,
                        db::SsoLoginStateRepository login_states,
                        db::SsoLoginCodeRepository login_codes,
                        db::CliDeviceAuthorizationRepository device_logins,
                        std::unique_ptr<db::JiraEventRepository> jira_events = nullptr,
                        std::unique_ptr<db::JiraOutboundJobRepository> jira_jobs = nullptr,
                        std::optional<db::SsoSamlRepository> saml = std::nullopt);

  // One pass: each table's single DELETE in turn, outside any transaction. The first failure
  // ends the pass (what was deleted before it stays deleted). A pass that deleted something
  // logs the summary at info level; one that found nothing logs nothing.
  Result<TokenCleanupCounts> run_pass() const;

 private:
  db::JwtTokenRepository access_tokens_;
  db::RefreshTokenRepository refresh_tokens_;
  db::SsoLoginStateRepository login_states_;
  db::SsoLoginCodeRepository login_codes_;
  db::CliDeviceAuthorizationRepository device_logins_;
  std::shared_ptr<const db::JiraEventRepository> jira_events_;      // null: no Jira events purged
  std::shared_ptr<const db::JiraOutboundJobRepository> jira_jobs_;  // null: no jobs purged
  std::optional<db::SsoSamlRepository> saml_;  // none: no SAML rows purged
};

// The background task: the first pass at once, then one an hour; a failed pass is logged as a
// warning ("Token cleanup scheduler encountered an error: ...") and the next tick tries again.
PeriodicTask token_cleanup_task(TokenCleanupScheduler scheduler);

}  // namespace quorvel::scheduler
