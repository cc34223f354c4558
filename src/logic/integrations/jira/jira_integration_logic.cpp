/*
 * Forwards each call to a free function, together with the stores this object holds, and returns
 * that function's result unchanged. Calls about outbound jobs get both stores, the others only the
 * integration store. The methods are const and only hand the members on, so no call depends on an
 * earlier one.
 */
#include "logic/integrations/jira/jira_integration_logic.hpp"

#include <utility>

#include "logic/integrations/jira/jira_integration.hpp"
#include "logic/integrations/jira/jira_integration_rules.hpp"

namespace quorvel::logic {

// Both stores are taken by value and moved in, so the object holds its own instances rather than
// references to the caller's.
JiraIntegrationLogic::JiraIntegrationLogic(db::JiraIntegrationRepository integrations,
                                           db::JiraOutboundJobRepository jobs)
    : integrations_(std::move(integrations)), jobs_(std::move(jobs)) {}

Result<std::optional<db::JiraIntegration>> JiraIntegrationLogic::get_integration(
    const Uuid& id) const {
  return get_jira_integration(integrations_, id);
}

Result<std::vector<db::JiraIntegration>> JiraIntegrationLogic::list_team_integrations(
    const Uuid& team_id) const {
  return list_jira_integrations(integrations_, team_id);
}

Result<std::optional<std::vector<db::JiraStatusRule>>> JiraIntegrationLogic::list_status_rules(
    const Uuid& integration_id) const {
  return list_jira_status_rules(integrations_, integration_id);
}

Result<std::optional<db::JiraOutboundJobPage>> JiraIntegrationLogic::list_outbound_jobs(
    const Uuid& integration_id, const std::optional<std::string>& status, std::int64_t offset,
    std::int64_t limit) const {
  return list_jira_outbound_jobs(integrations_, jobs_, integration_id, status, offset, limit);
}

Result<JobRetry> JiraIntegrationLogic::retry_outbound_job(const Uuid& integration_id,
                                                          const Uuid& job_id) const {
  return retry_jira_outbound_job(integrations_, jobs_, integration_id, job_id);
}

// `key` is handed on as it came, null included, without a check here. `http` is moved on because
// this method has no further use for it; a copy kept by the caller still shares the same object.
Result<std::optional<JiraWritebackTestResult>> JiraIntegrationLogic::test_writeback(
    const Uuid& integration_id, const crypto::EncryptionKey* key, bool allow_insecure_http,
    std::shared_ptr<const outbound::OutgoingHttp> http) const {
  return test_jira_writeback(integrations_, integration_id, key, allow_insecure_http,
                             std::move(http));
}

}  // namespace quorvel::logic
