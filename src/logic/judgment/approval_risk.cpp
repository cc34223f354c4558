/*
 * Turns an approval request for a flag change into facts for an AI judgment, and the answers into
 * a risk level with reasons. The facts are cut to size and counts become coarse words; the
 * questions are fixed, and deriving the level looks up the answers by the same names. Applying a
 * judgment then reads the derived level, may raise the number of approvers a pending request
 * needs, and logs an activity with the outcome. Missing or oddly typed JSON falls back to null, an
 * empty value or a default instead of failing.
 */
#include "logic/judgment/approval_risk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::logic::judgment {
namespace {

// A yes/no answer at or above this value counts as a clear yes on its own.
constexpr double kRiskStrongSignal = 0.7;
// Lower bar for the sensitive-area answer, used only when the change also widens exposure.
constexpr double kRiskSensitiveWithExposure = 0.6;
constexpr double kRiskHighImpactScore = 1.3;
constexpr double kRiskCriticalScore = 2.2;
// Confidence below this adds the uncertain reason and keeps the level from being low.
constexpr double kRiskUncertainConfidence = 0.3;

constexpr std::string_view kExtraApproverSkipped = "no_additional_eligible_approver";

Json risk_cut_text(std::string_view text, std::size_t chars) {
  return Json(std::string(text::first_chars(text, chars)));
}

Json risk_optional_cut(const std::optional<std::string>& text, std::size_t chars) {
  return text ? risk_cut_text(*text, chars) : Json(nullptr);
}

// Returns a pointer into the object, so the object must outlive it. Null means the key is absent
// or the value is not an object; a key that holds JSON null gives a valid pointer to that null.
const Json* risk_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The fallback stands in only for an absent key: a stored null is copied as null, even where the
// fallback is an empty array.
Json risk_copy_or(const Json& object, std::string_view key, Json fallback) {
  const Json* value = risk_member(object, key);
  return value ? *value : std::move(fallback);
}

// A diff value as the facts carry it: texts cut, anything else as its compact JSON text, cut.
Json summarize_diff_value(const Json* value) {
  if (value == nullptr || value->is_null()) return nullptr;
  if (value->is_string())
    return risk_cut_text(value->get_ref<const std::string&>(), kRiskDiffValueChars);
  // The replace handler puts a substitute character where text is not valid UTF-8; the default
  // handler would throw. The result is text, so the number 42 and the string "42" look the same in
  // the facts.
  return risk_cut_text(value->dump(-1, ' ', false, Json::error_handler_t::replace),
                       kRiskDiffValueChars);
}

Json summarize_diff_entry(const Json& entry) {
  // An entry that is not an object keeps its place with the same four keys, all null, so the diff
  // entries have one shape.
  if (!entry.is_object()) {
    return Json{
        {"after", nullptr}, {"before", nullptr}, {"change_type", nullptr}, {"path", nullptr}};
  }
  return Json{{"path", risk_copy_or(entry, "path", nullptr)},
              {"change_type", risk_copy_or(entry, "change_type", nullptr)},
              {"before", summarize_diff_value(risk_member(entry, "before"))},
              {"after", summarize_diff_value(risk_member(entry, "after"))}};
}

Json risk_diff_facts(const Json& change_payload) {
  Json diff = Json::array();
  const Json* entries = risk_member(change_payload, "diff");
  if (entries == nullptr || !entries->is_array()) return diff;
  // Entries past the limit are dropped from the end, without a marker in the facts.
  const std::size_t kept = std::min(entries->size(), kRiskDiffEntries);
  for (std::size_t i = 0; i < kept; ++i) diff.push_back(summarize_diff_entry((*entries)[i]));
  return diff;
}

// Only a string is taken from the payload, an empty one included; null, a number or an absent key
// gives the fallback.
Json risk_status_or(const Json& change_payload, std::string_view key, std::string_view fallback) {
  const Json* value = risk_member(change_payload, key);
  if (value != nullptr && value->is_string()) return *value;
  return Json(std::string(fallback));
}

// A positive count, or none for anything the blast radius should not hold there.
std::optional<std::int64_t> risk_positive_count(const Json* count) {
  if (count == nullptr) return std::nullopt;
  std::int64_t value = 0;
  // Must be tested before the signed case, because is_number_integer is also true for unsigned
  // values. A count above the int64 maximum gives none instead of wrapping to a negative number.
  if (count->is_number_unsigned()) {
    const auto raw = count->get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    value = static_cast<std::int64_t>(raw);
  } else if (count->is_number_integer()) {
    value = count->get<std::int64_t>();
  } else {
    // Fractions and text end here, so 5.0 gives none although 5 is accepted.
    return std::nullopt;
  }
  if (value <= 0) return std::nullopt;
  return value;
}

// Collects the lower-cased type of each affected environment that names one; repeated types are
// kept. When nothing usable is found, the request's own environment is the single entry, so the
// list is never empty.
Json affected_environment_types(const Json* affected, const db::EnvironmentRow& environment) {
  Json types = Json::array();
  if (affected != nullptr && affected->is_array()) {
    for (const auto& entry : *affected) {
      const Json* type = risk_member(entry, "environmentType");
      if (type != nullptr && type->is_string())
        types.push_back(text::unicode_lower(type->get_ref<const std::string&>()));
    }
  }
  if (types.empty()) types.push_back(text::unicode_lower(environment.environment_type));
  return types;
}

Json risk_impact_facts(const Json& change_payload, const db::EnvironmentRow& environment) {
  const Json* found = risk_member(change_payload, "blast_radius");
  // Static, so that the reference below has an object to bind to when the payload holds no usable
  // blast radius; the lookups then find nothing and yield their defaults.
  static const Json kNoBlastRadius = Json::object();
  const Json& blast = found != nullptr && found->is_object() ? *found : kNoBlastRadius;
  return Json{
      {"risk_level", risk_copy_or(blast, "riskLevel", nullptr)},
      {"risk_markers", risk_copy_or(blast, "riskMarkers", Json::array())},
      {"affected_environment_types",
       affected_environment_types(risk_member(blast, "affectedEnvironments"), environment)},
      {"client_count", client_count_bucket(risk_member(blast, "affectedClients"))},
      {"evaluation_volume", evaluation_volume_bucket(risk_member(blast, "evaluationVolume7d"))},
      {"dependent_flags", dependent_flags_bucket(risk_member(blast, "dependencyCount"))},
  };
}

NoulQuestion risk_noul(std::string_view instructions, std::string_view when_true,
                       std::string_view when_false) {
  return NoulQuestion{.instructions = Json(std::string(instructions)),
                      .criteria = NoulCriteria{.when_true = Json(std::string(when_true)),
                                               .when_false = Json(std::string(when_false))}};
}

// A missing answer, or one of another kind, counts as 0 and so raises no signal.
double risk_noul_value(const Answers& answers, const std::string& name) {
  auto found = answers.find(name);
  if (found == answers.end()) return 0;
  const auto* answer = std::get_if<NoulAnswer>(&found->second);
  return answer ? answer->noul : 0;
}

// JSON has no NaN or infinity, so such values are reported as null.
Json risk_finite_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

// Limits are inclusive: 3 is "few", 4 and 10 are "several", 11 is "many". Absent, zero, negative
// and non-integer counts are "none".
std::string_view client_count_bucket(const Json* count) {
  const auto value = risk_positive_count(count);
  if (!value) return "none";
  if (*value <= 3) return "few";
  if (*value <= 10) return "several";
  return "many";
}

// For example 999 is "low", 1000 and 99999 are "medium", and 100000 is "high".
std::string_view evaluation_volume_bucket(const Json* count) {
  const auto value = risk_positive_count(count);
  if (!value) return "none";
  if (*value <= 999) return "low";
  if (*value <= 99999) return "medium";
  return "high";
}

// Two steps only: 1 to 3 is "some", 4 and up is "many".
std::string_view dependent_flags_bucket(const Json* count) {
  const auto value = risk_positive_count(count);
  if (!value) return "none";
  if (*value <= 3) return "some";
  return "many";
}

// The payload's own previous status wins over the stage status passed in, which serves only as the
// fallback. Description, purpose and reason are cut to the text limit, while the key, the tags and
// the external reference go in whole.
Json build_approval_risk_facts(const db::Feature& flag, std::string_view stage_status,
                               const db::EnvironmentRow& environment, const Json& change_payload,
                               const std::optional<std::string>& external_ref,
                               const std::optional<std::string>& request_reason) {
  Json tags = Json::array();
  for (const auto& tag : flag.tags) tags.push_back(tag);
  Json feature{
      {"key", flag.key},
      {"description", risk_optional_cut(flag.description, kRiskFactTextChars)},
      {"purpose", risk_optional_cut(flag.purpose, kRiskFactTextChars)},
      {"tags", std::move(tags)},
      {"flag_kind",
       flag.flag_kind ? Json(std::string(db::db_text(*flag.flag_kind))) : Json(nullptr)},
  };
  Json change{
      {"type", "stage_change"},
      {"environment_name", environment.name},
      {"environment_type", text::unicode_lower(environment.environment_type)},
      {"from_status", risk_status_or(change_payload, "previous_status", stage_status)},
      {"to_status", risk_status_or(change_payload, "next_status", "")},
      {"diff", risk_diff_facts(change_payload)},
      {"external_ref", external_ref ? Json(*external_ref) : Json(nullptr)},
      {"reason", risk_optional_cut(request_reason, kRiskFactTextChars)},
  };
  return Json{{"feature", std::move(feature)},
              {"change", std::move(change)},
              {"impact", risk_impact_facts(change_payload, environment)}};
}

// The names given here are the keys derive_approval_risk looks up. Renaming one only here would
// raise no error: its answer would just be read as 0.
Questions approval_risk_questions() {
  Questions questions;
  questions.emplace(
      "widens_prod_exposure",
      risk_noul(
          "Does `change` make `feature` reach more end users in a production environment than "
          "before? Count it as yes when targeting rules are removed or loosened, a rollout "
          "percentage goes up, or the feature is turned on in production.",
          "More production end users get the feature after this change.",
          "Production exposure stays the same or goes down, or the change is not in "
          "production."));
  questions.emplace(
      "disables_safety_control",
      risk_noul(
          "Does `change` turn off, bypass, or weaken a safety control, such as a kill switch, "
          "circuit breaker, rate limit, fraud check, or permission check?",
          "A safety control is turned off, bypassed, or weakened.",
          "No safety control is weakened."));
  questions.emplace(
      "touches_sensitive_domain",
      risk_noul("Does `feature` control behavior in a sensitive area: payments or billing, "
                "authentication or authorization, security, personal data or privacy, or data "
                "deletion?",
                "The feature controls one of these sensitive areas.",
                "The feature controls none of these areas."));
  // Four levels are within the service's limits.
  questions.emplace(
      "overall_risk",
      *score_question(
          Json("If this change turns out to be wrong, how serious is the harm to end users? "
               "Use `change` and `impact`."),
          {Json("No end-user impact: internal tooling, a development environment only, or a "
                "cosmetic change."),
           Json("Limited impact: a small or opt-in audience, or a problem that is easy to "
                "notice and revert."),
           Json("Broad impact: many end users in production see changed behavior."),
           Json("Critical impact: money, access, security, or data integrity for many users "
                "could be affected.")}));
  return questions;
}

// Turns the answers into a level, its reasons and the raw signals. For example, widening 0.75 with
// sensitivity 0.65 gives "high", since the lower sensitivity bar applies; sensitivity 0.65 without
// widening counts for nothing.
Json derive_approval_risk(const Answers& answers) {
  const double widens_value = risk_noul_value(answers, "widens_prod_exposure");
  const double weakens_value = risk_noul_value(answers, "disables_safety_control");
  const double sensitive_value = risk_noul_value(answers, "touches_sensitive_domain");
  double score = 0;
  // Zero confidence is the starting point, so without an overall score the change is uncertain and
  // rated at least "medium".
  double confidence = 0;
  if (auto found = answers.find("overall_risk"); found != answers.end()) {
    if (const auto* scored = std::get_if<ScoreAnswer>(&found->second)) {
      score = scored->score;
      confidence = scored->confidence;
    }
  }

  // Comparisons with NaN are false, as a value that is not a number should count.
  const bool widens = widens_value >= kRiskStrongSignal;
  const bool weakens = weakens_value >= kRiskStrongSignal;
  // Exposure makes a sensitive area count earlier and also more: the pair leads to "high", while a
  // strong sensitivity alone leads to "medium".
  const bool sensitive_with_exposure = sensitive_value >= kRiskSensitiveWithExposure && widens;
  const bool sensitive = sensitive_value >= kRiskStrongSignal || sensitive_with_exposure;
  const bool high_impact = score >= kRiskHighImpactScore;
  const bool uncertain = confidence < kRiskUncertainConfidence;

  std::string_view level = "low";
  // The "high" conditions are tested first because they overlap the "medium" ones: a score of 2.2
  // also passes the 1.3 limit.
  if (weakens || score >= kRiskCriticalScore || sensitive_with_exposure) {
    level = "high";
  } else if (sensitive_value >= kRiskStrongSignal || high_impact || widens || uncertain) {
    level = "medium";
  }

  // Reasons are gathered apart from the level, so several can apply at once. Each condition that
  // lifts the level also yields a reason, so "low" comes with an empty list and the other levels
  // with at least one.
  Json reasons = Json::array();
  if (widens) reasons.push_back(kRiskReasonWidens);
  if (weakens) reasons.push_back(kRiskReasonWeakens);
  if (sensitive) reasons.push_back(kRiskReasonSensitive);
  if (high_impact) reasons.push_back(kRiskReasonHighImpact);
  if (uncertain) reasons.push_back(kRiskReasonUncertain);

  // The signals are the values before any threshold, so a reader can see how near a limit they
  // were.
  return Json{{"level", level},
              {"reasons", std::move(reasons)},
              {"signals",
               {{"widens_prod_exposure", risk_finite_number(widens_value)},
                {"disables_safety_control", risk_finite_number(weakens_value)},
                {"touches_sensitive_domain", risk_finite_number(sensitive_value)},
                {"overall_risk", risk_finite_number(score)},
                {"overall_risk_confidence", risk_finite_number(confidence)}}}};
}

// Takes ownership of both repositories; neither may be null, as apply uses them without a check.
ApprovalRiskJudgment::ApprovalRiskJudgment(std::unique_ptr<db::ActivityLogRepository> activities,
                                           std::unique_ptr<db::ApprovalRepository> approvals)
    : activities_(std::move(activities)), approvals_(std::move(approvals)) {}

// The input goes out unchanged as the state the questions refer to, so it should have the shape
// built by build_approval_risk_facts.
StateAndQuestions ApprovalRiskJudgment::questions(const Json& input) const {
  return StateAndQuestions{.state = input, .questions = approval_risk_questions()};
}

Json ApprovalRiskJudgment::derive(const Json& /*input*/, const Answers& answers) const {
  return derive_approval_risk(answers);
}

// Acts on a finished judgment: reads the request afresh, raises the approver count where the
// policy asks for it, then logs the activity. A repository error ends it at the step that failed.
Result<void> ApprovalRiskJudgment::apply(const db::AiJudgmentRow& judgment) const {
  auto found = approvals_->get_request(judgment.subject_id);
  if (!found) return std::unexpected(std::move(found).error());
  // A request that no longer exists is no error: there is nothing to raise and no activity is
  // logged.
  if (!*found) return {};
  const db::ApprovalRequest& request = **found;

  static const Json kNoResult = Json::object();
  const Json& derived = judgment.derived ? *judgment.derived : kNoResult;
  const Json* level_member = risk_member(derived, "level");
  // Without a usable level the activity is still logged, as "unknown", and the approver count
  // stays untouched.
  const std::string level = level_member != nullptr && level_member->is_string()
                                ? level_member->get<std::string>()
                                : std::string("unknown");
  const Json* reasons_member = risk_member(derived, "reasons");
  Json reasons =
      reasons_member != nullptr && reasons_member->is_array() ? *reasons_member : Json::array();

  std::optional<std::int32_t> reported_override;
  bool extra_approver_skipped = false;
  // The request's current status decides, not the one it had when the questions were asked: a
  // resolved request gets no extra approver.
  if (level == "high" && request.status == db::ApprovalRequestStatus::Pending) {
    // An override already stored is reported as it is and not raised again, so applying a judgment
    // twice does not change the number a second time.
    if (request.required_approvers_override) {
      reported_override = *request.required_approvers_override;
    } else {
      auto policy = approvals_->get_policy(request.policy_id);
      if (!policy) return std::unexpected(std::move(policy).error());
      // With the policy gone or in another mode the request is left alone, and the activity
      // mentions neither an override nor a skipped approver.
      if (*policy && (*policy)->ai_risk_mode == "require_extra_approver") {
        constexpr auto kMaxApprovals = std::numeric_limits<std::int32_t>::max();
        const std::int32_t required = (*policy)->required_approvers;
        // Adding one to the largest int32 would overflow, which is undefined behaviour. At that
        // limit the target equals the required count, so the extra approver is skipped below.
        std::int32_t target = required == kMaxApprovals ? kMaxApprovals : required + 1;
        // Caps the target at the number of eligible approvers, so that the request can still be
        // approved. An empty list sets no cap.
        if (!request.eligible_approver_ids.empty()) {
          // The size is limited before the cast, so a huge list cannot turn into a negative
          // number.
          const auto eligible = static_cast<std::int32_t>(std::min<std::size_t>(
              request.eligible_approver_ids.size(), static_cast<std::size_t>(kMaxApprovals)));
          target = std::min(target, eligible);
        }
        // With 2 required and 3 eligible the target is 3 and is stored; with 2 eligible it is
        // capped at 2 and skipped. Asking for strictly more also keeps the cap from lowering the
        // policy's count when fewer people are eligible than it requires.
        if (target > required) {
          auto raised = approvals_->set_required_approvers_override(request.id, target);
          if (!raised) return std::unexpected(std::move(raised).error());
          // Unchanged: resolved or given an override meanwhile; nothing of ours to report.
          if (*raised) reported_override = target;
        } else {
          extra_approver_skipped = true;
        }
      }
    }
  }

  const std::string feature_id = request.feature_id.to_string();
  Json metadata{
      {"approval_request_id", request.id.to_string()},
      {"feature_id", feature_id},
      {"level", level},
      {"reasons", std::move(reasons)},
      {"model", judgment.model ? Json(*judgment.model) : Json(nullptr)},
  };
  // At most one of these two keys is added: a skipped approver is noted only where no override was
  // found or set.
  if (reported_override) metadata["required_approvers_override"] = *reported_override;
  if (extra_approver_skipped) metadata["extra_approver_skipped"] = kExtraApproverSkipped;

  // Logged last, so that the metadata tells what was really stored. If this write fails the error
  // is returned after the override was already set; a further run would find that override and
  // report it.
  auto recorded = activities_->log_activity(db::NewActivity{
      .activity_type = std::string(kApprovalRiskActivity),
      .entity_type = "feature",
      .entity_id = feature_id,
      .actor_id = std::nullopt,
      .actor_name = std::string(kApprovalRiskActor),
      .description = fmt::format("AI risk assessment of approval request: {}", level),
      .metadata = std::move(metadata),
  });
  if (!recorded) return std::unexpected(std::move(recorded).error());
  return {};
}

}  // namespace quorvel::logic::judgment
