/*
 * Turns the bodies that create or change an approval policy into typed records, or refuses them
 * with an InvalidInput error. Both validators stop at the first broken rule, so the order of the
 * checks decides which message a caller with several mistakes gets. A creation fills absent
 * settings with defaults, while a change passes them on as absent. check_merged_policy completes
 * the change path: it looks at the policy after the merge and catches what the request alone
 * cannot show. The two reads at the end pass straight through to the repository.
 */
#include "logic/governance/approval_policy.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "logic/governance/approval.hpp"

namespace quorvel::logic {
namespace {

// validate_ai_risk_mode both searches this list and joins it into its message, so a new word is
// accepted and listed at once, in this order. Keep the size equal to the number of words: a spare
// element would be an empty view, and an empty mode would then pass.
constexpr std::array<std::string_view, 4> kAiRiskModes = {"off", "advisory", "gate_auto_approve",
                                                           "require_extra_approver"};

constexpr std::string_view kPolicyNameRequired = "Policy name is required";
// The column's own limit, checked here so that a long name is the caller's error, not the store's.
constexpr std::size_t kPolicyNameMaxChars = 200;
// The limit is spelled out in the text, so it has to change together with kPolicyNameMaxChars.
constexpr std::string_view kPolicyNameTooLong = "Policy name must be at most 200 characters";
constexpr std::string_view kRequiredApproversTooLow = "Required approvers must be at least 1";
constexpr std::string_view kApproverRequired =
    "At least one approver role or explicit approver user is required";
constexpr std::string_view kAutoApproveHoursTooLow = "Auto-approve hours must be at least 1";
constexpr std::string_view kEnvironmentRequired = "At least one environment must be selected";

ServiceError policy_refusal(std::string_view message) {
  return ServiceError::invalid_input(std::string(message));
}

// Trims only for the test. The name travels on as sent, so " Prod " keeps its spaces while a name
// of spaces alone is refused.
bool is_blank(std::string_view name) { return text::trim(name).empty(); }

// The name rules of a create, and of a change that carries a name.
Result<void> check_policy_name(std::string_view name) {
  if (is_blank(name)) return fail(policy_refusal(kPolicyNameRequired));
  // Counts the untrimmed name, so surrounding spaces use up the limit: 200 characters pass, 201 do
  // not.
  if (text::char_count(name) > kPolicyNameMaxChars) return fail(policy_refusal(kPolicyNameTooLong));
  return {};
}

// The message names the field and not the text that failed: a bad team id gives "invalid team_id".
Result<Uuid> parse_policy_path_id(std::string_view text, std::string_view field) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(fmt::format("invalid {}", field)));
  return *id;
}

// Keeps an absent list apart from an empty one: no list stays nullopt, while an empty list becomes
// a present, empty vector. A change depends on this, because absent means "keep what is stored"
// and empty means "no ids".
Result<std::optional<std::vector<Uuid>>> parse_optional_id_list(
    const std::optional<std::vector<std::string>>& texts, std::string_view field) {
  if (!texts) return std::optional<std::vector<Uuid>>();
  auto ids = parse_id_list(*texts, field);
  if (!ids) return std::unexpected(std::move(ids).error());
  return std::optional<std::vector<Uuid>>(std::move(*ids));
}

}  // namespace

Result<void> validate_ai_risk_mode(std::string_view mode) {
  if (std::find(kAiRiskModes.begin(), kAiRiskModes.end(), mode) != kAiRiskModes.end()) return {};
  return fail(ServiceError::invalid_input(
      fmt::format("aiRiskMode must be one of: {}", fmt::join(kAiRiskModes, ", "))));
}

Result<std::vector<Uuid>> parse_id_list(const std::vector<std::string>& texts,
                                        std::string_view field) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const auto& text : texts) {
    auto id = Uuid::parse(text);
    if (!id) return fail(ServiceError::invalid_input(fmt::format("invalid {}", field)));
    ids.push_back(*id);
  }
  return ids;
}

Result<std::optional<std::vector<Uuid>>> resolve_environment_ids(
    std::string_view applies_to, const std::optional<std::vector<std::string>>& texts) {
  // Returns before any text is parsed, so on a creation a malformed environment id goes unnoticed
  // under "all" or "production_only".
  if (applies_to != kAppliesToSpecificEnvironments) return std::optional<std::vector<Uuid>>();
  if (!texts || texts->empty()) return fail(policy_refusal(kEnvironmentRequired));
  return parse_optional_id_list(texts, "environment_id");
}

Result<db::NewApprovalPolicy> validate_create_policy(const CreateApprovalPolicyRequest& request,
                                                     std::string_view team_id) {
  if (auto name = check_policy_name(request.name); !name) return std::unexpected(name.error());
  // The number is not compared with the approver lists: 3 required approvers with a single user id
  // pass here, and preview_policy_match reports Blocked when too few people turn out to be
  // eligible.
  if (request.required_approvers < 1) return fail(policy_refusal(kRequiredApproversTooLow));
  // One filled list is enough. This looks only at the number of texts; whether they are UUIDs is
  // decided by parse_id_list further down.
  if (request.approver_role_ids.empty() && request.approver_user_ids.empty()) {
    return fail(policy_refusal(kApproverRequired));
  }
  // Absent hours mean that the policy waits for a person. Zero is refused rather than read as
  // "off".
  if (request.auto_approve_after_hours && *request.auto_approve_after_hours < 1) {
    return fail(policy_refusal(kAutoApproveHoursTooLow));
  }
  if (request.ai_risk_mode) {
    if (auto valid = validate_ai_risk_mode(*request.ai_risk_mode); !valid) {
      return std::unexpected(std::move(valid).error());
    }
  }
  auto team = parse_policy_path_id(team_id, "team_id");
  if (!team) return std::unexpected(std::move(team).error());
  // Runs after the team id is parsed, so a creation with a bad team id and no environments is
  // answered with "invalid team_id".
  auto environments = resolve_environment_ids(request.applies_to, request.environment_ids);
  if (!environments) return std::unexpected(std::move(environments).error());
  auto roles = parse_id_list(request.approver_role_ids, "role_id");
  if (!roles) return std::unexpected(std::move(roles).error());
  auto users = parse_id_list(request.approver_user_ids, "user_id");
  if (!users) return std::unexpected(std::move(users).error());
  // Defaults are settled here, so the new record has a definite value for each switch: no admin
  // override, fallback to roles, enabled, and "advisory" as risk mode. Description, environments
  // and auto-approve hours may stay absent.
  return db::NewApprovalPolicy{
      .team_id = *team,
      .name = request.name,
      .description = request.description,
      .applies_to = request.applies_to,
      .environment_ids = std::move(*environments),
      .required_approvers = request.required_approvers,
      .approver_role_ids = std::move(*roles),
      .approver_user_ids = std::move(*users),
      .allow_admin_override = request.allow_admin_override.value_or(false),
      .fallback_to_roles = request.fallback_to_roles.value_or(true),
      .auto_approve_after_hours = request.auto_approve_after_hours,
      .enabled = request.enabled.value_or(true),
      .ai_risk_mode = request.ai_risk_mode.value_or(std::string(kDefaultAiRiskMode))};
}

Result<ValidatedPolicyUpdate> validate_update_policy(const UpdateApprovalPolicyRequest& request,
                                                     std::string_view policy_id) {
  if (request.name) {
    if (auto name = check_policy_name(*request.name); !name) return std::unexpected(name.error());
  }
  if (request.required_approvers && *request.required_approvers < 1) {
    return fail(policy_refusal(kRequiredApproversTooLow));
  }
  // Refuses only when both lists are given and both are empty. A single empty list passes, because
  // the stored policy may still have approvers of the other kind; check_merged_policy settles that
  // after the merge.
  if (request.approver_role_ids && request.approver_user_ids &&
      request.approver_role_ids->empty() && request.approver_user_ids->empty()) {
    return fail(policy_refusal(kApproverRequired));
  }
  if (request.auto_approve_after_hours && *request.auto_approve_after_hours < 1) {
    return fail(policy_refusal(kAutoApproveHoursTooLow));
  }
  if (request.ai_risk_mode) {
    if (auto valid = validate_ai_risk_mode(*request.ai_risk_mode); !valid) {
      return std::unexpected(std::move(valid).error());
    }
  }
  // An absent applies_to equals no scope word, so the rule is then skipped. Choosing
  // "specific_environments" needs the list in the same request, even if the stored policy already
  // has one.
  if (request.applies_to == kAppliesToSpecificEnvironments &&
      (!request.environment_ids || request.environment_ids->empty())) {
    return fail(policy_refusal(kEnvironmentRequired));
  }
  auto id = parse_policy_path_id(policy_id, "policy_id");
  if (!id) return std::unexpected(std::move(id).error());
  // Unlike a creation, a change parses the list under every scope, so a malformed id fails even
  // beside "all".
  auto environments = parse_optional_id_list(request.environment_ids, "environment_id");
  if (!environments) return std::unexpected(std::move(environments).error());
  auto roles = parse_optional_id_list(request.approver_role_ids, "role_id");
  if (!roles) return std::unexpected(std::move(roles).error());
  auto users = parse_optional_id_list(request.approver_user_ids, "user_id");
  if (!users) return std::unexpected(std::move(users).error());
  // Optionals go through without value_or: a default filled in here would overwrite a stored
  // setting that the caller never mentioned.
  return ValidatedPolicyUpdate{
      .id = *id,
      .update = db::ApprovalPolicyUpdate{.name = request.name,
                                         .description = request.description,
                                         .applies_to = request.applies_to,
                                         .environment_ids = std::move(*environments),
                                         .required_approvers = request.required_approvers,
                                         .approver_role_ids = std::move(*roles),
                                         .approver_user_ids = std::move(*users),
                                         .allow_admin_override = request.allow_admin_override,
                                         .fallback_to_roles = request.fallback_to_roles,
                                         .auto_approve_after_hours =
                                             request.auto_approve_after_hours,
                                         .enabled = request.enabled,
                                         .ai_risk_mode = request.ai_risk_mode}};
}

Result<void> check_merged_policy(const db::ApprovalPolicy& merged,
                                 const db::ApprovalPolicyUpdate& update) {
  // With no stored roles and one stored user, a change that sends an empty user list passes
  // validate_update_policy but leaves both merged lists empty, and is refused here. A change of
  // the name alone skips the check.
  if ((update.approver_role_ids || update.approver_user_ids) &&
      merged.approver_role_ids.empty() && merged.approver_user_ids.empty()) {
    return fail(policy_refusal(kApproverRequired));
  }
  // Covers the change that sends only an empty environment list: the request names no scope, but
  // the stored one may be "specific_environments".
  if ((update.applies_to || update.environment_ids) &&
      merged.applies_to == kAppliesToSpecificEnvironments &&
      (!merged.environment_ids || merged.environment_ids->empty())) {
    return fail(policy_refusal(kEnvironmentRequired));
  }
  return {};
}

// --- Reads of the policy endpoints ------------------------------------------------------------

Result<std::optional<db::ApprovalPolicy>> ApprovalLogic::get_policy(const Uuid& id) const {
  return approvals_->get_policy(id);
}

Result<std::vector<db::ApprovalPolicy>> ApprovalLogic::list_team_policies(
    const Uuid& team_id) const {
  return approvals_->list_team_policies(team_id);
}

}  // namespace quorvel::logic
