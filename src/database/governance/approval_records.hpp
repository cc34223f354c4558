// The approval tables as the approval store hands them out: policies (which stage changes of a
// team need approval, by whom and how many), requests (changes waiting or waited for approval)
// and votes. Rows are read by column name, so `SELECT r.*` and the listed request columns decode
// alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_document.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace pqxx {
class row;
}

namespace quorvel::db {

// Stored as the lower-case words "pending", "approved", "rejected", "cancelled",
// "auto_approved". "pending" is the only open status.
enum class ApprovalRequestStatus { Pending, Approved, Rejected, Cancelled, AutoApproved };

// Stored as "approve" and "reject".
enum class ApprovalVoteValue { Approve, Reject };

std::string_view approval_status_text(ApprovalRequestStatus status);
// Any word but the four closed ones reads as pending.
ApprovalRequestStatus approval_status_from_text(std::string_view text);
std::string_view approval_vote_text(ApprovalVoteValue vote);

struct ApprovalPolicy {
  Uuid id;
  Uuid team_id;
  std::string name;
  std::optional<std::string> description;
  std::string applies_to;  // "all", "production_only", "specific_environments"
  // Absent (NULL) is not the same as empty: a NULL list never matches an environment.
  std::optional<std::vector<Uuid>> environment_ids;
  std::int32_t required_approvers = 1;
  std::vector<Uuid> approver_role_ids;
  std::vector<Uuid> approver_user_ids;
  bool allow_admin_override = false;
  bool fallback_to_roles = true;
  std::optional<std::int32_t> auto_approve_after_hours;
  bool enabled = true;
  Timestamp created_at{};
  std::string ai_risk_mode;  // "off", "advisory", "gate_auto_approve", "require_extra_approver"
  std::optional<Timestamp> deleted_at;
  bool operator==(const ApprovalPolicy&) const = default;
};

// The failure counters of the automation jobs are no part of it. The change payload keeps the
// text it was read from: the answers that show requests write it from there, and its tree is
// built only for the readers that look into it.
struct ApprovalRequest {
  Uuid id;
  Uuid policy_id;
  Uuid feature_id;
  std::optional<Uuid> environment_id;
  std::string change_type;
  json::StoredJson change_payload;
  std::optional<std::string> change_description;
  Uuid requested_by;
  std::vector<Uuid> eligible_approver_ids;
  std::optional<std::string> routing_reason;
  bool admin_override_enabled = false;
  ApprovalRequestStatus status = ApprovalRequestStatus::Pending;
  std::int32_t approved_count = 0;
  std::int32_t rejected_count = 0;
  std::optional<Timestamp> executed_at;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<std::int32_t> required_approvers_override;
  std::optional<std::string> external_ref;
  std::optional<std::string> request_reason;
  std::string approval_source;  // "quorvel", "jira", "auto"
  std::optional<nlohmann::json> external_approver;
  bool operator==(const ApprovalRequest&) const = default;
};

struct ApprovalVote {
  Uuid id;
  Uuid request_id;
  Uuid approver_id;
  ApprovalVoteValue vote = ApprovalVoteValue::Approve;
  std::optional<std::string> comment;
  Timestamp created_at{};
  bool operator==(const ApprovalVote&) const = default;
};

// The words of `applies_to` and `ai_risk_mode` are checked by the caller; the table's CHECK
// constraints are the last guard.
struct NewApprovalPolicy {
  Uuid team_id;
  std::string name;
  std::optional<std::string> description;
  std::string applies_to;
  std::optional<std::vector<Uuid>> environment_ids;
  std::int32_t required_approvers = 1;
  std::vector<Uuid> approver_role_ids;
  std::vector<Uuid> approver_user_ids;
  bool allow_admin_override = false;
  bool fallback_to_roles = true;
  std::optional<std::int32_t> auto_approve_after_hours;
  bool enabled = true;
  std::string ai_risk_mode = "advisory";
};

// An absent field keeps the stored value; so `description`, `environment_ids` and
// `auto_approve_after_hours` can be replaced but not cleared.
struct ApprovalPolicyUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> applies_to;
  std::optional<std::vector<Uuid>> environment_ids;
  std::optional<std::int32_t> required_approvers;
  std::optional<std::vector<Uuid>> approver_role_ids;
  std::optional<std::vector<Uuid>> approver_user_ids;
  std::optional<bool> allow_admin_override;
  std::optional<bool> fallback_to_roles;
  std::optional<std::int32_t> auto_approve_after_hours;
  std::optional<bool> enabled;
  std::optional<std::string> ai_risk_mode;
};

// Status, counts, failure counters, source and times take their column defaults.
struct NewApprovalRequest {
  Uuid policy_id;
  Uuid feature_id;
  std::optional<Uuid> environment_id;
  std::string change_type;
  nlohmann::json change_payload;
  std::optional<std::string> change_description;
  Uuid requested_by;
  std::vector<Uuid> eligible_approver_ids;
  std::optional<std::string> routing_reason;
  bool admin_override_enabled = false;
  std::optional<std::string> external_ref;
  std::optional<std::string> request_reason;
};

struct NewApprovalVote {
  Uuid request_id;
  Uuid approver_id;
  ApprovalVoteValue vote = ApprovalVoteValue::Approve;
  std::optional<std::string> comment;
};

// One page of requests and the number of all that match.
struct ApprovalRequestPage {
  std::vector<ApprovalRequest> requests;
  std::int64_t total = 0;
};

// Decoders; they throw on a row of another shape, which the repository turns into a
// DatabaseError like any other client failure.
ApprovalPolicy decode_approval_policy(const pqxx::row& row);
ApprovalRequest decode_approval_request(const pqxx::row& row);
ApprovalVote decode_approval_vote(const pqxx::row& row);

}  // namespace quorvel::db
