// What the Jira integration endpoints ask of the integration and outbox stores outside their
// transactions: the integrations and their status rules, a page of an integration's outbound
// jobs, putting a dead job back in the queue, and the check of the write-back settings against
// the Jira site. The changes of integrations run in the endpoints' own transactions instead.
//
// One instance is built at start-up; it keeps no state besides its stores, so one serves every
// thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "logic/integrations/jira_writeback/jira_outbound_jobs.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_test_call.hpp"

namespace quorvel::logic {

class JiraIntegrationLogic {
 public:
  JiraIntegrationLogic(db::JiraIntegrationRepository integrations,
                       db::JiraOutboundJobRepository jobs);

  // None when no integration has the id.
  Result<std::optional<db::JiraIntegration>> get_integration(const Uuid& id) const;
  // By name, then id; empty for a team without integrations and for an id of no team.
  Result<std::vector<db::JiraIntegration>> list_team_integrations(const Uuid& team_id) const;
  // The rules in run order; none when no integration has the id (list_jira_status_rules).
  Result<std::optional<std::vector<db::JiraStatusRule>>> list_status_rules(
      const Uuid& integration_id) const;
  // list_jira_outbound_jobs over this service's stores.
  Result<std::optional<db::JiraOutboundJobPage>> list_outbound_jobs(
      const Uuid& integration_id, const std::optional<std::string>& status, std::int64_t offset,
      std::int64_t limit) const;
  // retry_jira_outbound_job over this service's stores.
  Result<JobRetry> retry_outbound_job(const Uuid& integration_id, const Uuid& job_id) const;
  // test_jira_writeback over this service's integration store; BLOCKS for up to 10 s.
  Result<std::optional<JiraWritebackTestResult>> test_writeback(
      const Uuid& integration_id, const crypto::EncryptionKey* key, bool allow_insecure_http,
      std::shared_ptr<const outbound::OutgoingHttp> http) const;

 private:
  db::JiraIntegrationRepository integrations_;
  db::JiraOutboundJobRepository jobs_;
};

}  // namespace quorvel::logic
