/*
 * Connects the callers that make changes to the judgment engine and keeps no state but the shared
 * engine. Each call adds the fixed subject type, feature or judgment kind the engine needs and
 * passes the rest on. Registration needs a mutable engine, while the service holds a const one and
 * cannot add tasks itself.
 */
#include "logic/judgment/judgment_service.hpp"

#include <utility>

#include "logic/judgment/approval_risk.hpp"

namespace quorvel::logic::judgment {

void register_change_judgment_tasks(JudgmentEngine& engine, const std::shared_ptr<db::Pool>& pool) {
  engine.register_judgment_task(std::make_shared<const ApprovalRiskJudgment>(
      std::make_unique<db::ActivityLogRepository>(pool),
      std::make_unique<db::ApprovalRepository>(pool)));
  engine.register_judgment_task(std::make_shared<const JustificationJudgment>(
      std::make_unique<db::ActivityLogRepository>(pool)));
}

JudgmentService::JudgmentService(std::shared_ptr<const JudgmentEngine> engine)
    : engine_(std::move(engine)) {}

void JudgmentService::record_justification_check(const JustificationCheck& check) const {
  // The raw pointer lets the callee do nothing when there is no engine; the methods below
  // dereference `engine_` and need it set.
  judgment::record_justification_check(engine_.get(), check.team_id, check.subject_id,
                                       check.flag_key, check.reason, check.reason_kind,
                                       check.subject_type);
}

bool JudgmentService::approval_risk_enabled(const Uuid& team_id) const {
  return read_team_ai_settings(*engine_, team_id, AiFeature::ApprovalRisk);
}

Result<Uuid> JudgmentService::queue_approval_risk(const Uuid& team_id, const Uuid& request_id,
                                                  Json facts) const {
  return queue_judgment(*engine_, team_id, JudgmentSubjectType::ApprovalRequest, request_id,
                        JudgmentKind::ApprovalRisk, std::move(facts));
}

Result<bool> JudgmentService::withdraw_approval_risk(const Uuid& request_id,
                                                     std::string_view reason) const {
  // Subject type and kind must stay the same as in queue_approval_risk, or the withdrawal would
  // look for a different judgment.
  return engine_->judgments().skip_subject(subject_type_text(JudgmentSubjectType::ApprovalRequest),
                                           request_id, kind_text(JudgmentKind::ApprovalRisk),
                                           reason);
}

}  // namespace quorvel::logic::judgment
