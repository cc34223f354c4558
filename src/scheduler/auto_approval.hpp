// The auto-approval loop: once a minute it approves the pending requests whose policy's waiting
// time has passed, then the requests whose raised approval number nobody left can reach
// ("reconciliation"). Each request is decided in a transaction of its own by the approval
// service, guarded by its pending status, so loops of several server processes on one
// database, votes, cancels and external approvals decide a request at most once between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "database/governance/approval.hpp"
#include "logic/governance/approval.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

inline constexpr std::string_view kAutoApprovalLogTarget =
    "cindral_backend::scheduler::auto_approval";
inline constexpr std::chrono::seconds kAutoApprovalPeriod{60};

// What one pass decided.
struct AutoApprovalPassSummary {
  std::size_t auto_approved = 0;
  std::size_t reconciled = 0;
  std::size_t failed = 0;
  bool operator==(const AutoApprovalPassSummary&) const = default;
};

class AutoApprovalScheduler {
 public:
  AutoApprovalScheduler(std::unique_ptr<db::ApprovalRepository> approvals,
                        std::shared_ptr<const logic::ApprovalLogic> service);

  // One pass: the due requests in turn, then the ones to reconcile. A failed listing or a
  // failed request is logged as a warning and the pass goes on; the pass itself never fails.
  AutoApprovalPassSummary run_pass() const;

 private:
  std::unique_ptr<db::ApprovalRepository> approvals_;
  std::shared_ptr<const logic::ApprovalLogic> service_;
};

// The background task: the first pass at once, then one a minute; passes that fell behind run
// back to back.
PeriodicTask auto_approval_task(std::shared_ptr<const AutoApprovalScheduler> scheduler);

}  // namespace quorvel::scheduler
