#include "startup/background.hpp"

#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/delivery/feature_usage.hpp"
#include "database/identity/cli_device_authorization.hpp"
#include "database/identity/jwt_token.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "database/insight/metrics.hpp"
#include "database/integrations/jira_event.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "scheduler/ai_judgment_retry.hpp"
#include "scheduler/auto_approval.hpp"
#include "scheduler/canary_governance.hpp"
#include "scheduler/code_refs_cleanup.hpp"
#include "scheduler/feature_usage_refresh.hpp"
#include "scheduler/jira_writeback_capture.hpp"
#include "scheduler/jira_writeback_sender.hpp"
#include "scheduler/kill_switch_rollback.hpp"
#include "scheduler/metrics_aggregator.hpp"
#include "scheduler/scheduled_changes.hpp"
#include "scheduler/token_cleanup.hpp"
#include "startup/wiring.hpp"

namespace quorvel::startup {

using scheduler::PeriodicTask;

std::vector<PeriodicTask> background_tasks(const Wiring& wiring) {
  // In this order, as their subsystems arrive: kill-switch rollback, metrics aggregator,
  // auto-approval, canary governance, scheduled changes, feature usage refresher, code
  // references cleanup (first pass after 60 s), token cleanup, Jira write-back sender and
  // capture (both skip late ticks), AI judgment retry.
  std::vector<PeriodicTask> tasks;
  // The kill-switch rollback loop, with a feature service of its own; none before the services.
  if (wiring.services && wiring.services->features) {
    tasks.push_back(scheduler::kill_switch_rollback_task(wiring.services->features->rebind()));
  }
  // Without a database (tests) there is nothing to count or clean up.
  if (wiring.pool) {
    // --- metrics aggregator: its own instance of the metric service.
    tasks.push_back(scheduler::metrics_aggregator_task(std::make_shared<const logic::MetricLogic>(
        std::make_unique<db::MetricsRepository>(wiring.pool),
        std::make_unique<db::ClientRepository>(wiring.pool))));
    // The auto-approval loop decides through the shared approval service.
    if (wiring.services && wiring.services->approvals) {
      tasks.push_back(
          scheduler::auto_approval_task(std::make_shared<const scheduler::AutoApprovalScheduler>(
              std::make_unique<db::ApprovalRepository>(wiring.pool), wiring.services->approvals)));
    }
    // The canary governance loop, with a canary service of its own.
    if (wiring.services && wiring.services->canary) {
      tasks.push_back(scheduler::canary_governance_task(wiring.services->canary->rebind()));
    }
    // The scheduled-change executor, with a feature service and an activity log of its own.
    if (wiring.services && wiring.services->features) {
      tasks.push_back(scheduler::scheduled_changes_task(
          std::make_shared<const scheduler::ScheduledChangeScheduler>(
              scheduler::ScheduledChangeScheduler{
                  .features = wiring.services->features->rebind(),
                  .pool = wiring.pool,
                  .activities = db::ActivityLogRepository(wiring.pool)})));
    }
    tasks.push_back(scheduler::feature_usage_refresher_task(scheduler::new_feature_usage_refresher(
        std::make_unique<db::FeatureEvaluationRepository>(wiring.pool),
        db::FeatureUsageRepository(wiring.pool))));
    // The code-reference cleanup, with a store of its own.
    tasks.push_back(scheduler::code_refs_cleanup_task(
        std::make_shared<const db::CodeRefRepository>(wiring.pool),
        wiring.config->code_refs.branch_retention_days));
    tasks.push_back(scheduler::token_cleanup_task(scheduler::TokenCleanupScheduler(
        db::JwtTokenRepository(wiring.pool), db::RefreshTokenRepository(wiring.pool),
        db::SsoLoginStateRepository(wiring.pool), db::SsoLoginCodeRepository(wiring.pool),
        db::CliDeviceAuthorizationRepository(wiring.pool),
        std::make_unique<db::JiraEventRepository>(wiring.pool),
        std::make_unique<db::JiraOutboundJobRepository>(wiring.pool),
        db::SsoSamlRepository(wiring.pool))));
    tasks.push_back(scheduler::jira_writeback_sender_task(logic::new_jira_writeback_sender(
        wiring.config->jira, jira_ui_base_url(*wiring.config), wiring.pool)));
    tasks.push_back(
        scheduler::jira_writeback_capture_task(logic::new_jira_writeback_capture(wiring.pool)));
    // Only with an AI client: without one there is no engine, and stored judgments stay as
    // they are.
    if (wiring.services && wiring.services->judgment_engine) {
      tasks.push_back(scheduler::ai_judgment_retry_task(wiring.services->judgment_engine));
    }
  }
  return tasks;
}

std::size_t start_background_tasks(Runtime& runtime, const Wiring& wiring,
                                   bool schedulers_enabled) {
  if (!schedulers_enabled) return 0;
  return scheduler::start_periodic_tasks(runtime, background_tasks(wiring), schedulers_enabled);
}

}  // namespace quorvel::startup
