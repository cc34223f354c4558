/*
 * Decides whether a stage change needs approval with one policy lookup on the caller's
 * transaction, and reads pending requests through whichever executor it is given. The object holds
 * nothing but a shared pool, so its calls need no particular order.
 */
#include "logic/approval.hpp"

#include <utility>

#include "core/log.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kApprovalLogTarget = "cindral_backend::logic::approval";

}  // namespace

ApprovalLogic::ApprovalLogic(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Result<std::optional<db::ApprovalRequestRow>> ApprovalLogic::create_stage_change_request(
    db::Tx& tx, const db::Feature& feature, const db::FeatureStageRow& stage,
    std::string_view requested_status, const Uuid& /*requester_id*/,
    const StageChangeOptions& /*options*/) const {
  auto has_policy = db::team_has_approval_policy(tx, feature.team_id);
  if (!has_policy) return std::unexpected(std::move(has_policy).error());
  // Success holding an empty optional means no approval is needed, so callers must tell it apart
  // from the error returned when the lookup fails.
  if (!*has_policy) return std::optional<db::ApprovalRequestRow>();
  // Which policy applies, and to whom the request goes, is the approval engine's to decide.
  log::get(kApprovalLogTarget)
      ->error(
          "Stage change {} of stage {} refused: team {} has approval policies, which this "
          "server cannot apply yet",
          requested_status, stage.id, feature.team_id);
  // Nothing has been written to `tx` by this point; ending the transaction stays with the caller.
  return std::unexpected(
      ServiceError::database(DatabaseFailure{"approval policies cannot be applied yet", "", ""}));
}

Result<std::optional<db::ApprovalRequestRow>> ApprovalLogic::get_request(
    const Uuid& stage_id) const {
  // Dereferences the pool, so it must not be null here.
  return get_request(*pool_, stage_id);
}

Result<std::optional<db::ApprovalRequestRow>> ApprovalLogic::get_request(
    db::Executor& executor, const Uuid& stage_id) const {
  return db::find_pending_stage_change_request(executor, stage_id);
}

std::unique_ptr<ApprovalLogic> ApprovalLogic::rebind() const {
  return std::make_unique<ApprovalLogic>(pool_);
}

}  // namespace quorvel::logic
