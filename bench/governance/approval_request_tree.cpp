/*
 * Builds one page of a team's approval requests as a JSON tree and dumps it to text. The page
 * function does its reads first and keys them by request or policy id; it then hands each request
 * with its votes, policy, risk and reachable count to request_item, which nests the change diff
 * and the summaries in the item. ordered_json keeps keys in the order they were inserted, so the
 * order of the assignments is the order of the text, and moving one changes the bytes. Absent
 * optional values are written as null, not left out.
 */
#include "governance/approval_request_tree.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/time.hpp"
#include "rest/governance/approval_change_diff.hpp"
#include "rest/governance/approval_policy_summary.hpp"
#include "rest/governance/approval_request_response.hpp"

namespace quorvel::bench {
namespace {

using json::Json;
using nlohmann::ordered_json;

ordered_json time_json(Timestamp at) { return format_rfc3339(at, Rfc3339Style::Z); }

ordered_json time_json(const std::optional<Timestamp>& at) {
  if (!at) return nullptr;
  // The dereferenced value matches the plain overload exactly, so this does not call itself.
  return time_json(*at);
}

ordered_json text_json(const std::optional<std::string>& text) {
  // Only an absent text becomes null; an empty one stays an empty string.
  if (!text) return nullptr;
  return *text;
}

ordered_json id_list(const std::vector<Uuid>& ids) {
  // Starts as an array because a default-built value is null, and an empty list has to come out as
  // [].
  ordered_json list = ordered_json::array();
  for (const auto& id : ids) list.push_back(id.to_string());
  return list;
}

// Any stored word but the two known ones, an empty one included, is answered as quorvel.
std::string_view source_word(std::string_view stored) {
  if (stored == "jira") return "jira";
  if (stored == "auto") return "auto";
  return "quorvel";
}

// The order of the keys is their precedence: with before_snapshot and before both in the payload,
// kBefore yields before_snapshot.
template <std::size_t N>
const Json* first_present(const Json& object, const std::array<std::string_view, N>& keys) {
  for (const auto key : keys) {
    if (const auto* value = json::find(object, key)) return value;
  }
  return nullptr;
}

// Keeps the order of first appearance, which shows in the answer; a sorted set would change it.
void append_once(std::vector<std::string>& markers, std::string_view marker) {
  if (std::find(markers.begin(), markers.end(), marker) == markers.end()) {
    markers.emplace_back(marker);
  }
}

// The camelCase key is looked up only when the snake_case one is missing. A snapshot_id of 7 is
// not a string, so the request's id is used even if snapshotId holds a text.
std::string snapshot_id(const Json& payload, const Uuid& request_id) {
  if (payload.is_object()) {
    const Json* id = json::find(payload, "snapshot_id");
    if (id == nullptr) id = json::find(payload, "snapshotId");
    if (id != nullptr && id->is_string()) return id->get<std::string>();
  }
  return request_id.to_string();
}

// Two snapshots are compared afresh and a stored diff is then ignored; the stored diff is read
// only when at least one snapshot is missing. With neither, the entries stay empty and the payload
// does not count as malformed.
ordered_json change_diff(const Json& payload, const Uuid& request_id,
                         const db::ApprovalPolicy* policy) {
  constexpr std::array<std::string_view, 3> kBefore = {"before_snapshot", "beforeSnapshot",
                                                       "before"};
  constexpr std::array<std::string_view, 3> kAfter = {"after_snapshot", "afterSnapshot", "after"};
  ordered_json diff;
  diff["snapshotId"] = snapshot_id(payload, request_id);
  // Both keys are inserted now to fix their place after snapshotId; the assignments below replace
  // the value without moving the key.
  diff["beforeSnapshot"] = nullptr;
  diff["afterSnapshot"] = nullptr;
  ordered_json entries = ordered_json::array();
  std::vector<std::string> markers;
  bool malformed = false;
  if (!payload.is_object()) {
    malformed = true;
  } else {
    const Json* before = first_present(payload, kBefore);
    const Json* after = first_present(payload, kAfter);
    if (before != nullptr) diff["beforeSnapshot"] = ordered_json(*before);
    if (after != nullptr) diff["afterSnapshot"] = ordered_json(*after);
    std::vector<logic::FeatureVersionDiffEntry> differences;
    if (before != nullptr && after != nullptr) {
      logic::diff_json_snapshots("", *before, *after, differences);
    } else if (const Json* stored = json::find(payload, "diff")) {
      auto read = logic::read_diff_entries(*stored);
      if (read) {
        differences = std::move(*read);
      } else {
        // An unreadable stored diff leaves the entries empty but does not stop the rest, so stored
        // risk markers are still collected.
        malformed = true;
      }
    }
    // Without a policy this is false, which includes a policy whose read failed.
    const bool production_only = policy != nullptr && policy->applies_to == "production_only";
    for (const auto& difference : differences) {
      ordered_json entry_markers = ordered_json::array();
      // A marker raised by three entries is listed in each of the three, but once in the list for
      // the whole diff.
      for (const auto marker : rest::approval_diff_risk_markers(difference, production_only)) {
        entry_markers.push_back(std::string(marker));
        append_once(markers, marker);
      }
      ordered_json entry;
      entry["path"] = difference.path;
      entry["section"] = std::string(rest::approval_diff_section(difference.path));
      entry["label"] = rest::approval_diff_label(difference.path);
      entry["changeType"] = difference.change_type;
      // An absent side and a side that holds JSON null both come out as null here.
      entry["before"] = difference.before ? ordered_json(*difference.before) : nullptr;
      entry["after"] = difference.after ? ordered_json(*difference.after) : nullptr;
      entry["riskMarkers"] = std::move(entry_markers);
      entries.push_back(std::move(entry));
    }
    // Stored markers follow the computed ones, and those already listed are dropped. Elements that
    // are not strings are skipped, as is a value that is not an array.
    const Json* stored = json::find(payload, "risk_markers");
    if (stored == nullptr) stored = json::find(payload, "riskMarkers");
    if (stored != nullptr && stored->is_array()) {
      for (const auto& marker : *stored) {
        if (marker.is_string()) append_once(markers, marker.get_ref<const std::string&>());
      }
    }
  }
  diff["entries"] = std::move(entries);
  diff["riskMarkers"] = markers;
  // The payload is copied whatever its type, so a malformed one can still be seen in the answer.
  diff["rawSnapshot"] = ordered_json(payload);
  diff["malformed"] = malformed;
  return diff;
}

ordered_json policy_summary(const db::ApprovalPolicy& policy) {
  ordered_json json;
  json["id"] = policy.id.to_string();
  json["name"] = policy.name;
  json["appliesTo"] = std::string(rest::applies_to_word(policy.applies_to));
  json["requiredApprovers"] = policy.required_approvers;
  json["approverRoleIds"] = id_list(policy.approver_role_ids);
  json["approverUserIds"] = id_list(policy.approver_user_ids);
  json["allowAdminOverride"] = policy.allow_admin_override;
  json["fallbackToRoles"] = policy.fallback_to_roles;
  // Both arms are wrapped because a number and nullptr have no common type for the conditional.
  json["autoApproveAfterHours"] = policy.auto_approve_after_hours
                                      ? ordered_json(*policy.auto_approve_after_hours)
                                      : ordered_json(nullptr);
  json["deletedAt"] = policy.deleted_at
                          ? ordered_json(format_rfc3339(*policy.deleted_at, Rfc3339Style::Z))
                          : ordered_json(nullptr);
  return json;
}

// A summary without a level, model or signals still gives an object with those keys null; when
// there is no summary at all, request_item writes null for the whole.
ordered_json ai_risk_summary(const logic::AiRiskSummary& summary) {
  ordered_json json;
  json["status"] = std::string(logic::ai_risk_status_text(summary.status));
  json["level"] = text_json(summary.level);
  json["reasons"] = summary.reasons;
  json["signals"] = summary.signals ? ordered_json(*summary.signals) : ordered_json(nullptr);
  json["model"] = text_json(summary.model);
  json["assessedAt"] = time_json(summary.assessed_at);
  return json;
}

ordered_json request_item(db::ApprovalRequest request, std::vector<db::ApprovalVote> votes,
                          const std::optional<db::ApprovalPolicy>& policy,
                          const std::optional<logic::AiRiskSummary>& ai_risk,
                          std::optional<std::int64_t> reachable) {
  const db::ApprovalPolicy* policy_ptr = policy ? &*policy : nullptr;
  // Built ahead of its place in the item because the votes need its snapshot id.
  auto diff = change_diff(request.change_payload.tree(), request.id, policy_ptr);
  // Copied out as a string, since diff is moved into the item after the votes are written.
  const std::string snapshot_id = diff["snapshotId"].get<std::string>();
  ordered_json json;
  json["id"] = request.id.to_string();
  json["policyId"] = request.policy_id.to_string();
  json["featureId"] = request.feature_id.to_string();
  json["environmentId"] =
      request.environment_id ? ordered_json(request.environment_id->to_string()) : nullptr;
  json["changeType"] = request.change_type;
  // The payload goes into each item twice, here and as rawSnapshot in the change diff, besides the
  // snapshots taken out of it.
  json["changePayload"] = ordered_json(request.change_payload.tree());
  json["changeDescription"] = text_json(request.change_description);
  json["requestedBy"] = request.requested_by.to_string();
  json["eligibleApproverIds"] = id_list(request.eligible_approver_ids);
  json["routingReason"] = text_json(request.routing_reason);
  json["adminOverrideEnabled"] = request.admin_override_enabled;
  json["status"] = std::string(db::approval_status_text(request.status));
  json["approvedCount"] = request.approved_count;
  json["rejectedCount"] = request.rejected_count;
  json["executedAt"] = time_json(request.executed_at);
  json["createdAt"] = time_json(request.created_at);
  json["updatedAt"] = time_json(request.updated_at);
  ordered_json vote_list = ordered_json::array();
  for (const auto& vote : votes) {
    ordered_json item;
    item["id"] = vote.id.to_string();
    item["approverId"] = vote.approver_id.to_string();
    item["vote"] = std::string(db::approval_vote_text(vote.vote));
    item["comment"] = text_json(vote.comment);
    // The same id for all votes of the request: it comes from the request's payload, not from the
    // vote.
    item["reviewedSnapshotId"] = snapshot_id;
    item["createdAt"] = time_json(vote.created_at);
    vote_list.push_back(std::move(item));
  }
  json["votes"] = std::move(vote_list);
  json["changeDiff"] = std::move(diff);
  json["policy"] = policy ? policy_summary(*policy) : ordered_json(nullptr);
  json["aiRisk"] = ai_risk ? ai_risk_summary(*ai_risk) : ordered_json(nullptr);
  // Reads the request as a whole, so none of its fields may be moved out above this call.
  json["requiredApprovalsEffective"] =
      rest::required_approvals_effective(request, policy_ptr, reachable);
  json["externalRef"] = text_json(request.external_ref);
  json["requestReason"] = text_json(request.request_reason);
  json["approvalSource"] = std::string(source_word(request.approval_source));
  json["externalApprover"] =
      request.external_approver ? ordered_json(*request.external_approver) : nullptr;
  return json;
}

}  // namespace

// A failed listing or a failed read of the votes gives up the page. A missing policy, risk or
// reachable count does not: the item is built without it.
std::optional<std::string> approval_request_tree_page(
    const logic::ApprovalRequestReads& reads, const Uuid& team_id,
    const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
    const rest::PageBounds& bounds) {
  auto page = reads.list_team_requests(team_id, statuses, bounds.offset, bounds.limit);
  if (!page) return std::nullopt;
  std::vector<Uuid> ids;
  ids.reserve(page->requests.size());
  for (const auto& request : page->requests) ids.push_back(request.id);
  auto risks = reads.load_ai_risk_assessments(ids);
  // Each policy is read once per page, so 200 requests under one policy cost one read. A failed
  // read is kept as an empty optional and not tried again for the next request.
  std::unordered_map<Uuid, std::optional<db::ApprovalPolicy>> policies;
  for (const auto& request : page->requests) {
    if (policies.contains(request.policy_id)) continue;
    auto loaded = reads.get_policy(request.policy_id);
    policies.emplace(request.policy_id,
                     loaded ? std::move(*loaded) : std::optional<db::ApprovalPolicy>());
  }
  // Has to run before the loop below, which moves the requests out of the page.
  auto reachable = reads.count_reachable_approvals(page->requests);
  auto votes = reads.list_votes_of_requests(ids);
  if (!votes) return std::nullopt;

  ordered_json items = ordered_json::array();
  for (auto& request : page->requests) {
    // Stays empty for a request without votes, which then shows an empty list.
    std::vector<db::ApprovalVote> request_votes;
    if (auto found = votes->find(request.id); found != votes->end()) {
      request_votes = std::move(found->second);
    }
    std::optional<logic::AiRiskSummary> ai_risk;
    if (auto found = risks.find(request.id); found != risks.end()) {
      ai_risk = std::move(found->second);
    }
    std::optional<std::int64_t> count;
    if (auto found = reachable.find(request.id); found != reachable.end()) count = found->second;
    // The loop above stored an entry for each policy id on the page, so the lookup finds one and
    // adds nothing.
    const auto& policy = policies[request.policy_id];
    items.push_back(
        request_item(std::move(request), std::move(request_votes), policy, ai_risk, count));
  }
  // An indent of -1 gives compact text without line breaks. The replace handler writes U+FFFD for
  // invalid UTF-8, where the default would throw and lose the page.
  return rest::page_answer(std::move(items), bounds, page->total)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::bench
