/*
 * Answers questions about a stage change from its words alone: a table maps each requested status
 * to the roles that may ask for it, and small functions derive the kind word and the risk markers.
 * The functions keep no state and share only the status spellings, which are compared
 * case-sensitively throughout. An unknown word is an error for the role check but merely yields
 * nothing for the kind and the markers.
 */
#include "logic/flags/stage_change_vocabulary.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "logic/identity/role.hpp"

namespace quorvel::logic {
namespace {

// One row per status word. The two flags are alternatives, so holding either permitted role is
// enough, and the refusal is the message returned when neither is held.
struct StageChangeRoleRule {
  std::string_view requested;
  bool requester_passes;
  bool approver_passes;
  std::string_view refusal;
};

constexpr std::string_view kRequestRefusal =
    "Only users with 'Requester' role can request deployments or rollbacks";
constexpr std::string_view kDecisionRefusal =
    "Only users with 'Approver' role can approve or reject requests";
constexpr std::string_view kExecutionRefusal =
    "Only users with 'Requester' or 'Approver' role can execute deployments or rollbacks";

constexpr std::array<StageChangeRoleRule, 6> kStageChangeRoleRules{{
    {"DEPLOYMENT_REQUESTED", true, false, kRequestRefusal},
    {"ROLLBACK_REQUESTED", true, false, kRequestRefusal},
    {"DEPLOYMENT_REJECTED", false, true, kDecisionRefusal},
    {"ROLLBACK_REJECTED", false, true, kDecisionRefusal},
    {"DEPLOYED", true, true, kExecutionRefusal},
    {"ROLLBACKED", true, true, kExecutionRefusal},
}};

}  // namespace

Result<void> check_stage_change_role(std::span<const db::Role> roles, std::string_view requested) {
  const auto rule = std::find_if(kStageChangeRoleRules.begin(), kStageChangeRoleRules.end(),
                                 [&](const auto& r) { return r.requested == requested; });
  if (rule == kStageChangeRoleRules.end()) {
    return fail(ServiceError::invalid_input("Unknown stage change request type: " +
                                            std::string(requested)));
  }
  // With no roles at all this is false, so an empty list is refused with the rule's text. For
  // "DEPLOYED" a user holding just the Approver role passes through the second alternative, while
  // "DEPLOYMENT_REQUESTED" refuses the same user.
  const bool passes = std::any_of(roles.begin(), roles.end(), [&](const db::Role& role) {
    return (rule->requester_passes && role.id == kRequesterRoleId) ||
           (rule->approver_passes && role.id == kApproverRoleId);
  });
  if (!passes) return fail(ServiceError::invalid_input(std::string(rule->refusal)));
  return {};
}

// The returned views point at string literals, so they stay valid after the payload is gone.
std::optional<std::string_view> stage_change_kind(std::string_view change_type,
                                                  const nlohmann::json& change_payload) {
  if (change_type != "stage_change" || !change_payload.is_object()) return std::nullopt;
  const auto next = change_payload.find("next_status");
  // get_ref throws when the JSON type differs, so an absent or non-string value has to leave here
  // first.
  if (next == change_payload.end() || !next->is_string()) return std::nullopt;
  const auto& status = next->get_ref<const std::string&>();
  if (status == "DEPLOYMENT_REQUESTED") return "deployment";
  if (status == "ROLLBACK_REQUESTED") return "rollback";
  return std::nullopt;
}

std::vector<std::string> approval_risk_markers(std::string_view policy_scope,
                                               std::string_view environment_type,
                                               std::string_view status) {
  std::vector<std::string> markers;
  // Both conditions share one test, so a change that meets both still gets the marker once.
  if (policy_scope == "production_only" || text::iequals_ascii(environment_type, "production"))
    markers.emplace_back("production-impact");
  // A substring match, so "ROLLBACK_REQUESTED", "ROLLBACK_REJECTED" and "ROLLBACKED" all count.
  if (status.find("ROLLBACK") != std::string_view::npos) markers.emplace_back("emergency-action");
  return markers;
}

void push_unique_string(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

}  // namespace quorvel::logic
