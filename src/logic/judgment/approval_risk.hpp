// The approval-risk judgment: how risky a requested stage change is. The approval engine turns
// the request and its flag into a small document of facts (texts cut short, counts as coarse
// buckets), the service answers three yes/no questions and one scored question about it, and
// the answers reduce to a level ("low", "medium", "high") with the reasons that led there. A
// high level may cost the request one more approval, when its policy asks for that.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/audit/activity_log.hpp"
#include "database/flags/feature_records.hpp"
#include "database/governance/approval.hpp"
#include "database/targeting/environment.hpp"
#include "logic/judgment/service.hpp"

namespace quorvel::logic::judgment {

// The cuts and buckets of the facts.
inline constexpr std::size_t kRiskFactTextChars = 500;
inline constexpr std::size_t kRiskDiffValueChars = 200;
inline constexpr std::size_t kRiskDiffEntries = 30;

// The reason labels, in the order the derived result lists them.
inline constexpr std::string_view kRiskReasonWidens = "Widens production exposure";
inline constexpr std::string_view kRiskReasonWeakens = "Weakens a safety control";
inline constexpr std::string_view kRiskReasonSensitive =
    "Sensitive area (payments, auth, security, or personal data)";
inline constexpr std::string_view kRiskReasonHighImpact = "High potential user impact";
inline constexpr std::string_view kRiskReasonUncertain = "Assessment uncertain";

// The activity written for every applied assessment.
inline constexpr std::string_view kApprovalRiskActivity = "approval_risk_assessed";
inline constexpr std::string_view kApprovalRiskActor = "AI risk assessment";

// The facts of a stage-change request: `feature`, `change` and `impact`, read from the flag,
// the stage's current status and environment, and the new request's change payload (its
// `previous_status`, `next_status`, `diff` and `blast_radius`). Any member of the payload
// that is missing or of another type falls back to its default; it never fails.
Json build_approval_risk_facts(const db::Feature& flag, std::string_view stage_status,
                               const db::EnvironmentRow& environment, const Json& change_payload,
                               const std::optional<std::string>& external_ref,
                               const std::optional<std::string>& request_reason);

// The buckets of the blast radius's counts; a count that is not a positive signed 64-bit
// integer is "none".
std::string_view client_count_bucket(const Json* count);
std::string_view evaluation_volume_bucket(const Json* count);
std::string_view dependent_flags_bucket(const Json* count);

// The four questions; they do not depend on the facts.
Questions approval_risk_questions();

// The level, the reasons and the five numbers they came from. Missing or mistyped answers
// count as 0.
Json derive_approval_risk(const Answers& answers);

class ApprovalRiskJudgment final : public JudgmentTask {
 public:
  ApprovalRiskJudgment(std::unique_ptr<db::ActivityLogRepository> activities,
                       std::unique_ptr<db::ApprovalRepository> approvals);

  JudgmentKind kind() const override { return JudgmentKind::ApprovalRisk; }
  StateAndQuestions questions(const Json& input) const override;
  Json derive(const Json& input, const Answers& answers) const override;
  // Raises a high-risk pending request's approvals by one where its policy asks for that (at
  // most to the number of eligible approvers, and only once per request), then records the
  // assessment. A request deleted meanwhile is passed over.
  Result<void> apply(const db::AiJudgmentRow& judgment) const override;

 private:
  std::unique_ptr<db::ActivityLogRepository> activities_;
  std::unique_ptr<db::ApprovalRepository> approvals_;
};

}  // namespace quorvel::logic::judgment
