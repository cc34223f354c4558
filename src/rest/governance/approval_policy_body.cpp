/*
 * Translates between the JSON of the approval policy endpoints and the types behind them: three
 * decoders for the create, change and preview bodies, and one encoder for a stored policy.
 * Decoding goes member by member and stops at the first failure, so the order of the reads decides
 * which error a caller gets. Create and change share the helpers for appliesTo and for the members
 * that are optional in both. Apart from the words of appliesTo, mostly presence and type are
 * checked here; ids, for example, stay plain text for later steps to parse.
 */
#include "rest/governance/approval_policy_body.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "rest/flags/feature_body.hpp"  // enumeration_word
#include "rest/governance/approval_policy_summary.hpp"

namespace quorvel::rest {
namespace {

// Serves both the check and the error for an unknown word, so a word added here is accepted and
// listed at once.
constexpr std::array<std::string_view, 3> kAppliesToWords = {
    logic::kAppliesToAll, logic::kAppliesToProductionOnly, logic::kAppliesToSpecificEnvironments};

// enumeration_word hands back a JSON value, not a string, so the text is read from it in a second
// step that can fail on its own. The comparison with the known words is exact, with no trimming or
// change of case here.
json::Decoded<std::string> read_applies_to(const json::Json& value) {
  auto word_value = enumeration_word(value);
  if (!word_value) return std::unexpected(std::move(word_value.error()));
  auto word = json::read<std::string>(*word_value);
  if (!word) return std::unexpected(std::move(word.error()));
  for (const auto known : kAppliesToWords) {
    // The move is needed to avoid a copy: *word is not a plain local variable, so the return would
    // not move it by itself.
    if (*word == known) return std::move(*word);
  }
  return std::unexpected(json::unknown_variant(*word, kAppliesToWords));
}

// Absent or null: nothing.
json::Decoded<std::optional<std::string>> optional_applies_to(const json::Json& body) {
  // find gives a null pointer for an absent member, while an explicit null is a value; both end as
  // an empty optional, so a change body cannot tell one from the other later on.
  const json::Json* value = json::find(body, "appliesTo");
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto word = read_applies_to(*value);
  if (!word) return std::unexpected(std::move(word.error()));
  return std::optional<std::string>(std::move(*word));
}

// Into a create or a change body, whose members of these names have the same types.
template <class Request>
json::Decoded<void> read_optional_policy_members(const json::Json& body, Request& members) {
  auto description = json::optional<std::string>(body, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  members.description = std::move(*description);
  auto environment_ids = json::optional<std::vector<std::string>>(body, "environmentIds");
  if (!environment_ids) return std::unexpected(std::move(environment_ids.error()));
  members.environment_ids = std::move(*environment_ids);
  auto allow_admin_override = json::optional<bool>(body, "allowAdminOverride");
  if (!allow_admin_override) return std::unexpected(std::move(allow_admin_override.error()));
  // The star unwraps the decoding result, not the optional inside it. An absent member thus
  // arrives as an empty optional, which later code can tell from an explicit false.
  members.allow_admin_override = *allow_admin_override;
  auto fallback_to_roles = json::optional<bool>(body, "fallbackToRoles");
  if (!fallback_to_roles) return std::unexpected(std::move(fallback_to_roles.error()));
  members.fallback_to_roles = *fallback_to_roles;
  auto hours = json::optional<std::int32_t>(body, "autoApproveAfterHours");
  if (!hours) return std::unexpected(std::move(hours.error()));
  members.auto_approve_after_hours = *hours;
  auto enabled = json::optional<bool>(body, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  members.enabled = *enabled;
  auto ai_risk_mode = json::optional<std::string>(body, "aiRiskMode");
  if (!ai_risk_mode) return std::unexpected(std::move(ai_risk_mode.error()));
  members.ai_risk_mode = std::move(*ai_risk_mode);
  return {};
}

// Starts as an array, so an empty list is written as [] and not null.
nlohmann::ordered_json uuid_texts(const std::vector<Uuid>& ids) {
  nlohmann::ordered_json texts = nlohmann::ordered_json::array();
  for (const auto& id : ids) texts.push_back(id.to_string());
  return texts;
}

}  // namespace

// Five members are required: the name, the scope, the number of approvers and the two approver
// lists. They are read before the optional ones, so an error in them is reported first.
json::Decoded<logic::CreateApprovalPolicyRequest> decode_create_approval_policy(
    const json::Json& body) {
  logic::CreateApprovalPolicyRequest request;
  auto name = json::required<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  request.name = std::move(*name);
  // Looked up by hand because its value goes through read_applies_to and not through a plain
  // string read. Only an absent member is reported as missing; an explicit null goes on to
  // read_applies_to, unlike in a change body.
  const json::Json* applies_to = json::find(body, "appliesTo");
  if (applies_to == nullptr) return std::unexpected(json::missing_field("appliesTo"));
  auto scope = read_applies_to(*applies_to);
  if (!scope) return std::unexpected(std::move(scope.error()));
  request.applies_to = std::move(*scope);
  auto required_approvers = json::required<std::int32_t>(body, "requiredApprovers");
  if (!required_approvers) return std::unexpected(std::move(required_approvers.error()));
  request.required_approvers = *required_approvers;
  // Both approver lists must be sent, even if approvers are named in only one of them. Whether a
  // list may be empty is not decided here.
  auto roles = json::required<std::vector<std::string>>(body, "approverRoleIds");
  if (!roles) return std::unexpected(std::move(roles.error()));
  request.approver_role_ids = std::move(*roles);
  auto users = json::required<std::vector<std::string>>(body, "approverUserIds");
  if (!users) return std::unexpected(std::move(users.error()));
  request.approver_user_ids = std::move(*users);
  if (auto read = read_optional_policy_members(body, request); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return request;
}

// Reads the same members in the same order as the create decoder, but the five required there are
// optional here. An empty object therefore decodes into a request with no member set.
json::Decoded<logic::UpdateApprovalPolicyRequest> decode_update_approval_policy(
    const json::Json& body) {
  logic::UpdateApprovalPolicyRequest request;
  auto name = json::optional<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  request.name = std::move(*name);
  auto scope = optional_applies_to(body);
  if (!scope) return std::unexpected(std::move(scope.error()));
  request.applies_to = std::move(*scope);
  auto required_approvers = json::optional<std::int32_t>(body, "requiredApprovers");
  if (!required_approvers) return std::unexpected(std::move(required_approvers.error()));
  request.required_approvers = *required_approvers;
  auto roles = json::optional<std::vector<std::string>>(body, "approverRoleIds");
  if (!roles) return std::unexpected(std::move(roles.error()));
  request.approver_role_ids = std::move(*roles);
  auto users = json::optional<std::vector<std::string>>(body, "approverUserIds");
  if (!users) return std::unexpected(std::move(users.error()));
  request.approver_user_ids = std::move(*users);
  if (auto read = read_optional_policy_members(body, request); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return request;
}

// The environment id is kept as text because the preview handler parses it only after its access
// check.
json::Decoded<ApprovalPolicyPreviewRequest> decode_approval_policy_preview(const json::Json& body) {
  auto change_type = json::required<std::string>(body, "changeType");
  if (!change_type) return std::unexpected(std::move(change_type.error()));
  auto environment_id = json::required<std::string>(body, "environmentId");
  if (!environment_id) return std::unexpected(std::move(environment_id.error()));
  auto requested_status = json::optional<std::string>(body, "requestedStatus");
  if (!requested_status) return std::unexpected(std::move(requested_status.error()));
  return ApprovalPolicyPreviewRequest{.change_type = std::move(*change_type),
                                      .environment_id = std::move(*environment_id),
                                      .requested_status = std::move(*requested_status)};
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// members in the answer. Optional members are written as null when they hold nothing, never left
// out.
nlohmann::ordered_json approval_policy_json(const db::ApprovalPolicy& policy) {
  nlohmann::ordered_json answer;
  answer["id"] = policy.id.to_string();
  answer["teamId"] = policy.team_id.to_string();
  answer["name"] = policy.name;
  // Wrapped in a JSON value because a string and nullptr share no common type for the conditional.
  answer["description"] =
      policy.description ? nlohmann::ordered_json(*policy.description) : nullptr;
  answer["appliesTo"] = applies_to_word(policy.applies_to);
  // Null means that no list of environments is stored; a stored but empty list is written as [].
  answer["environmentIds"] = policy.environment_ids ? uuid_texts(*policy.environment_ids) : nullptr;
  answer["requiredApprovers"] = policy.required_approvers;
  answer["approverRoleIds"] = uuid_texts(policy.approver_role_ids);
  answer["approverUserIds"] = uuid_texts(policy.approver_user_ids);
  answer["allowAdminOverride"] = policy.allow_admin_override;
  answer["fallbackToRoles"] = policy.fallback_to_roles;
  answer["autoApproveAfterHours"] = policy.auto_approve_after_hours
                                        ? nlohmann::ordered_json(*policy.auto_approve_after_hours)
                                        : nullptr;
  answer["enabled"] = policy.enabled;
  answer["createdAt"] = format_rfc3339(policy.created_at, Rfc3339Style::Z);
  answer["aiRiskMode"] = policy.ai_risk_mode;
  return answer;
}

}  // namespace quorvel::rest
