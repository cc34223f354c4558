/*
 * Turns database rows into approval policies, requests and votes, and converts statuses and votes
 * to and from their stored words. The decoders look columns up by name, so a query may order its
 * columns freely or return extra ones, but must supply each column that is read. Nullable columns
 * become empty optionals. An unexpected status word falls back to pending, whereas a vote column
 * of a non-text type makes the decoder throw.
 */
#include "database/governance/approval_records.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "database/columns.hpp"

namespace quorvel::db {
namespace {

// The text types a vote word may come in: name, bpchar, varchar, text.
constexpr std::array<pqxx::oid, 4> kApprovalVoteTextOids = {19, 1042, 1043, 25};

// Reading a NULL field as an integer would throw, so NULL is tested first. It stays distinct from
// 0: an unset auto_approve_after_hours means no automatic approval, while 0 would make a request
// due at once.
std::optional<std::int32_t> read_optional_approval_int(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return field.as<std::int32_t>();
}

}  // namespace

// These words are compared literally in the SQL of the approval queries, so changing one here
// means changing it there and in approval_status_from_text as well.
std::string_view approval_status_text(ApprovalRequestStatus status) {
  switch (status) {
    case ApprovalRequestStatus::Pending:
      return "pending";
    case ApprovalRequestStatus::Approved:
      return "approved";
    case ApprovalRequestStatus::Rejected:
      return "rejected";
    case ApprovalRequestStatus::Cancelled:
      return "cancelled";
    case ApprovalRequestStatus::AutoApproved:
      return "auto_approved";
  }
  // Reached just for a value that none of the cases names.
  return "pending";
}

// The comparison is exact and case-sensitive. Anything unlisted, "pending" included, reads as
// Pending, so a new status needs a line here or its rows will look as if they were still open.
ApprovalRequestStatus approval_status_from_text(std::string_view text) {
  if (text == "approved") return ApprovalRequestStatus::Approved;
  if (text == "rejected") return ApprovalRequestStatus::Rejected;
  if (text == "cancelled") return ApprovalRequestStatus::Cancelled;
  if (text == "auto_approved") return ApprovalRequestStatus::AutoApproved;
  return ApprovalRequestStatus::Pending;
}

std::string_view approval_vote_text(ApprovalVoteValue vote) {
  return vote == ApprovalVoteValue::Reject ? "reject" : "approve";
}

ApprovalPolicy decode_approval_policy(const pqxx::row& row) {
  return ApprovalPolicy{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .name = read_text(row["name"]),
      .description = read_optional_text(row["description"]),
      .applies_to = read_text(row["applies_to"]),
      .environment_ids = get_environment_ids_column(row),
      .required_approvers = row["required_approvers"].as<std::int32_t>(),
      .approver_role_ids = read_uuid_array(row["approver_role_ids"]),
      .approver_user_ids = read_uuid_array(row["approver_user_ids"]),
      .allow_admin_override = row["allow_admin_override"].as<bool>(),
      .fallback_to_roles = row["fallback_to_roles"].as<bool>(),
      .auto_approve_after_hours = read_optional_approval_int(row["auto_approve_after_hours"]),
      .enabled = row["enabled"].as<bool>(),
      .created_at = read_timestamp(row["created_at"]),
      .ai_risk_mode = read_text(row["ai_risk_mode"]),
      .deleted_at = read_optional_timestamp(row["deleted_at"]),
  };
}

// Serves both `r.*` selections and the explicit column list of the status updates. The failure
// counters that `r.*` also brings along are not read.
ApprovalRequest decode_approval_request(const pqxx::row& row) {
  return ApprovalRequest{
      .id = read_uuid(row["id"]),
      .policy_id = read_uuid(row["policy_id"]),
      .feature_id = read_uuid(row["feature_id"]),
      .environment_id = read_optional_uuid(row["environment_id"]),
      .change_type = read_text(row["change_type"]),
      .change_payload = read_stored_json(row["change_payload"]),
      .change_description = read_optional_text(row["change_description"]),
      .requested_by = read_uuid(row["requested_by"]),
      .eligible_approver_ids = read_uuid_array(row["eligible_approver_ids"]),
      .routing_reason = read_optional_text(row["routing_reason"]),
      .admin_override_enabled = row["admin_override_enabled"].as<bool>(),
      .status = approval_status_from_text(read_text(row["status"])),
      .approved_count = row["approved_count"].as<std::int32_t>(),
      .rejected_count = row["rejected_count"].as<std::int32_t>(),
      .executed_at = read_optional_timestamp(row["executed_at"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
      .required_approvers_override = read_optional_approval_int(row["required_approvers_override"]),
      .external_ref = read_optional_text(row["external_ref"]),
      .request_reason = read_optional_text(row["request_reason"]),
      .approval_source = read_text(row["approval_source"]),
      .external_approver = read_optional_json(row["external_approver"]),
  };
}

// After the type check, the exact word "reject" gives a rejection and other text gives an
// approval, mirroring approval_vote_text.
ApprovalVote decode_approval_vote(const pqxx::row& row) {
  const auto vote = row["vote"];
  // The check goes by the column's type id and not its content: an integer column, type 23, is
  // refused here before its digits could be taken for a vote word.
  if (std::find(kApprovalVoteTextOids.begin(), kApprovalVoteTextOids.end(), vote.type()) ==
      kApprovalVoteTextOids.end()) {
    throw pqxx::conversion_error(
        fmt::format("type mismatch: column vote (type {}) is no ApprovalVoteValue", vote.type()));
  }
  return ApprovalVote{
      .id = read_uuid(row["id"]),
      .request_id = read_uuid(row["request_id"]),
      .approver_id = read_uuid(row["approver_id"]),
      .vote = read_text(vote) == "reject" ? ApprovalVoteValue::Reject : ApprovalVoteValue::Approve,
      .comment = read_optional_text(row["comment"]),
      .created_at = read_timestamp(row["created_at"]),
  };
}

}  // namespace quorvel::db
