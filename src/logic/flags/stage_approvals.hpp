// What a stage change asks of the approval engine. The engine (governance) stands above flags
// and implements this; the feature service holds it by this face alone, so that flags include
// nothing of governance.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_records.hpp"
#include "database/governance/approval.hpp"
#include "database/transaction.hpp"
#include "logic/flags/stage_change.hpp"

namespace quorvel::logic {

class StageApprovals {
 public:
  virtual ~StageApprovals() = default;

  // Whether moving the stage to `requested_status` needs approval, decided and stored on the
  // stage change's own transaction; none when it needs none.
  virtual Result<std::optional<db::ApprovalRequest>> create_stage_change_request(
      db::Tx& tx, const db::Feature& feature, const db::FeatureStageRow& stage,
      std::string_view requested_status, const Uuid& requested_by,
      const StageChangeOptions& details) const = 0;
  // Whether a pending stage-change request waits on the stage.
  virtual Result<bool> has_pending_stage_request(db::Executor& executor,
                                                 const Uuid& stage_id) const = 0;
  // Announces a request once the transaction that created it has committed.
  virtual void announce_created_request(const db::ApprovalRequest& request,
                                        const db::Feature& feature,
                                        const db::FeatureStageRow& stage) const = 0;
  // A copy of its own for a copy of the feature service.
  virtual std::unique_ptr<StageApprovals> rebind_stage_approvals() const = 0;
};

}  // namespace quorvel::logic
