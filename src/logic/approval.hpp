// The approval engine as the stage changes use it. The engine itself (policies, routing to
// approvers, votes, its events) is not built yet; until it is, this stand-in knows one answer
// for sure: a team without any approval policy needs no approval. A team that has a policy
// cannot be served correctly, so its stage-change requests fail as a server fault and nothing
// is stored, rather than being approved behind the policy's back.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/approval_request.hpp"
#include "database/executor.hpp"
#include "database/feature_records.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/stage_change.hpp"

namespace quorvel::logic {

class ApprovalLogic {
 public:
  explicit ApprovalLogic(std::shared_ptr<db::Pool> pool);

  // Whether moving the stage to `requested_status` (DEPLOYMENT_REQUESTED or ROLLBACK_REQUESTED)
  // needs approval: none when no policy applies, else the request stored for it. Runs on the
  // caller's transaction, so that the request and the stage's new status land together.
  Result<std::optional<db::ApprovalRequestRow>> create_stage_change_request(
      db::Tx& tx, const db::Feature& feature, const db::FeatureStageRow& stage,
      std::string_view requested_status, const Uuid& requester_id,
      const StageChangeOptions& options) const;

  // The newest pending stage-change request of the stage, if any; on the pool, or on the
  // caller's connection or transaction.
  Result<std::optional<db::ApprovalRequestRow>> get_request(const Uuid& stage_id) const;
  Result<std::optional<db::ApprovalRequestRow>> get_request(db::Executor& executor,
                                                            const Uuid& stage_id) const;

  // A copy over the same pool.
  std::unique_ptr<ApprovalLogic> rebind() const;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace quorvel::logic
