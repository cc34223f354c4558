// The justification judgment: whether the written reason of a change names a concrete cause.
// A reason that cites a ticket key, a link, a numbered reference or an incident number passes
// the rule at once and never reaches the service; any other reason is asked about in the
// background (two yes/no questions), and the verdict lands in the metadata of the activity the
// reason belongs to. The verdict is advice: it never blocks or undoes the change.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "logic/judgment/service.hpp"

namespace quorvel::logic::judgment {

// The kinds of change a reason is given for, in their fixed order.
enum class ReasonKind {
  EmergencyDisable,
  EmergencyEnable,
  FreezeOverride,
  ScheduledChange,
  ArchiveCleanup,
  FreezeWindow,
  StageChange,
};
// "emergency_disable", "emergency_enable", "freeze_override", "scheduled_change",
// "archive_cleanup", "freeze_window", "stage_change".
std::string_view reason_kind_text(ReasonKind kind);
// What the change does, as the questions put it.
std::string_view reason_kind_action(ReasonKind kind);
// Exactly the seven texts, letter case included; otherwise the decoder's "unknown variant"
// message listing them in order.
std::expected<ReasonKind, std::string> parse_reason_kind(std::string_view text);
// The action of a stored kind that cannot be read.
inline constexpr std::string_view kUnknownReasonAction = "Change a feature flag";

// Reasons are kept (and checked by the endpoint) to this many characters once trimmed.
inline constexpr std::size_t kMaxReasonChars = 1000;

inline constexpr std::string_view kPlaceholderHint = "This looks like placeholder text.";
inline constexpr std::string_view kMissingCauseHint =
    "Add the cause: an incident, ticket, bug, or customer impact.";

// True when the text cites a ticket key (OPS-12), a link (https://...), a numbered reference
// (#42) or an incident number (INC0012345). Word boundaries and digits are Unicode's; the text
// is scanned once per reference kind, in linear time.
bool justification_rule_check(std::string_view text);

// The state (`action`, `feature_key`, `reason`) and the questions `concrete_cause` and
// `placeholder_text`.
StateAndQuestions build_justification_questions(std::string_view action,
                                                const std::optional<std::string>& feature_key,
                                                std::string_view reason);

// The verdict object of the service's answers: `hints`, `probability`, `source` "model",
// `verdict` ("ok" or "weak").
Json derive_justification_verdict(const Answers& answers);

// The verdict object of a reason the rule accepted.
Json rule_justification_verdict();

class JustificationJudgment final : public JudgmentTask {
 public:
  explicit JustificationJudgment(std::unique_ptr<db::ActivityLogRepository> activities);

  JudgmentKind kind() const override { return JudgmentKind::Justification; }
  StateAndQuestions questions(const Json& input) const override;
  Json derive(const Json& input, const Answers& answers) const override;
  // Writes `ai_justification` into the metadata of the activity the reason belongs to; a
  // judgment about any other record is only stored.
  Result<void> apply(const db::AiJudgmentRow& judgment) const override;

 private:
  std::unique_ptr<db::ActivityLogRepository> activities_;
};

// Records the reason given for a change of `subject_id`: nothing without an engine, for a blank
// reason, or while the team's justification check is off; a reason the rule accepts is stored
// as decided by the rule (in the background), any other is queued for the service. Runs after
// the change has committed and never fails it: its failures are logged.
void record_justification_check(const JudgmentEngine* engine, const Uuid& team_id,
                                const Uuid& subject_id,
                                const std::optional<std::string>& feature_key,
                                std::string_view reason, ReasonKind reason_kind,
                                JudgmentSubjectType subject_type);

// Stores a judgment the rule decided (model "rule", no tokens, no answers) and applies it
// through the kind's task. A row re-queued or finished meanwhile is left alone.
void record_rule_judgment(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                          Json verdict);

}  // namespace quorvel::logic::judgment
