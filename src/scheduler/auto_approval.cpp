/*
 * Approves due requests and then settles those needing reconciliation, one request at a time
 * through the approval service. The repository only supplies the two lists, and the service makes
 * each decision. The halves are independent: a failed due listing is logged and reconciliation
 * still runs.
 */
#include "scheduler/auto_approval.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"

namespace quorvel::scheduler {

AutoApprovalScheduler::AutoApprovalScheduler(std::unique_ptr<db::ApprovalRepository> approvals,
                                             std::shared_ptr<const logic::ApprovalLogic> service)
    : approvals_(std::move(approvals)), service_(std::move(service)) {}

AutoApprovalPassSummary AutoApprovalScheduler::run_pass() const {
  auto logger = log::get(kAutoApprovalLogTarget);
  // For example, three due requests with one error, then two to reconcile answering true and
  // false, give auto_approved 2, reconciled 1 and failed 1.
  AutoApprovalPassSummary summary;

  if (auto due = approvals_->list_due_auto_approvals(); !due) {
    logger->warn("Auto approval scheduler encountered an error: {}", due.error().message());
  } else {
    for (const auto& request : *due) {
      if (auto approved = service_->auto_approve_due_request(request); approved) {
        ++summary.auto_approved;
      } else {
        ++summary.failed;
        logger->warn("Failed to auto-approve request: {}", approved.error().message());
      }
    }
  }

  // Listed only after the due loop has finished, so the list is read after those approvals were
  // attempted.
  auto to_reconcile = approvals_->list_requests_to_reconcile();
  if (!to_reconcile) {
    logger->warn("Approval reconciliation encountered an error: {}",
                 to_reconcile.error().message());
    // The counts of the first half are still returned; a failed listing does not itself add to
    // `failed`.
    return summary;
  }
  for (const auto& request : *to_reconcile) {
    auto reconciled = service_->reconcile_requirements(request);
    if (!reconciled) {
      ++summary.failed;
      // An answer of false is no failure: the request was left as it was and is not counted.
      logger->warn("Failed to reconcile approval request: {}", reconciled.error().message());
    } else if (*reconciled) {
      ++summary.reconciled;
    }
  }
  return summary;
}

PeriodicTask auto_approval_task(std::shared_ptr<const AutoApprovalScheduler> scheduler) {
  return PeriodicTask{
      .log_target = std::string(kAutoApprovalLogTarget),
      .start_message = std::nullopt,
      .period = kAutoApprovalPeriod,
      .first_delay = {},
      .late_ticks = LateTicks::CatchUp,
      .pass = [scheduler]() -> Result<void> {
        // The summary is dropped here, and failed requests still leave the pass successful.
        scheduler->run_pass();
        return {};
      },
      .failure_message = "Auto approval scheduler encountered an error: {}",
      .failure_level = spdlog::level::warn,
  };
}

}  // namespace quorvel::scheduler
