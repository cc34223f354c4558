#include "app/background.hpp"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility> itself.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "app/wiring.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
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

namespace quorvel::app {
namespace {

using Clock = std::chrono::steady_clock;

void log_failure(const PeriodicTask& task, spdlog::logger& logger, const std::string& reason) {
  std::string message;
  try {
    message = fmt::format(fmt::runtime(task.failure_message), reason);
  } catch (const fmt::format_error&) {
    // A malformed message must neither end the task nor lose the reason.
    message = fmt::format("{} {}", task.failure_message, reason);
  }
  logger.log(task.failure_level, "{}", message);
}

// Runs on the blocking pool. Nothing may escape: the task would end with it.
void run_pass(const PeriodicTask& task, spdlog::logger& logger) {
  std::string reason;
  try {
    auto outcome = task.pass();
    if (outcome) return;
    reason = outcome.error().message();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown exception";
  }
  log_failure(task, logger, reason);
}

boost::asio::awaitable<void> drive(std::shared_ptr<const PeriodicTask> task,
                                   BlockingPool& blocking) {
  auto logger = log::get(task->log_target);
  if (task->start_message) logger->info("{}", *task->start_message);
  // Named, not a temporary inside the co_await below: g++ 12 destroys such temporaries twice.
  const auto one_pass = [task, logger] { run_pass(*task, *logger); };

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  Clock::time_point due = Clock::now() + task->first_delay;
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Taken before the pass, so that the schedule does not drift by the pass's own length.
    due = next_due(task->late_ticks, due, Clock::now(), task->period);
    co_await blocking.async_run(one_pass);
  }
}

}  // namespace

Clock::time_point next_due(LateTicks late_ticks, Clock::time_point due, Clock::time_point now,
                           Clock::duration period) {
  period = std::max(period, Clock::duration(1));
  if (late_ticks == LateTicks::CatchUp || now <= due) return due + period;
  // Skip every tick that fell due while the pass ran, but the one being taken now.
  const auto missed = (now - due) / period;
  return due + period + missed * period;
}

void spawn_periodic_task(Runtime& runtime, PeriodicTask task) {
  boost::asio::co_spawn(
      runtime.io_context(),
      drive(std::make_shared<const PeriodicTask>(std::move(task)), runtime.blocking()),
      boost::asio::detached);
}

std::size_t start_periodic_tasks(Runtime& runtime, std::vector<PeriodicTask> tasks,
                                 bool schedulers_enabled) {
  if (!schedulers_enabled) return 0;
  for (auto& task : tasks) spawn_periodic_task(runtime, std::move(task));
  return tasks.size();
}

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
  return start_periodic_tasks(runtime, background_tasks(wiring), schedulers_enabled);
}

}  // namespace quorvel::app
