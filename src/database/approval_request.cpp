/*
 * Answers two questions for stage changes: whether a team has any approval policy row, and which
 * pending request, if any, waits on a stage. Both run on the caller's Executor; a failed statement
 * returns its error at once, and the row is read inside the callable given to decoded().
 */
#include "database/approval_request.hpp"

#include <stdexcept>
#include <string_view>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kTeamHasApprovalPolicySql = R"(
  SELECT EXISTS (SELECT 1 FROM approval_policies WHERE team_id = $1))";

// The payload names the stage in canonical text, which is what $1 carries.
constexpr std::string_view kPendingStageChangeRequestSql = R"(
  SELECT id, change_type, eligible_approver_ids::text[] AS eligible_approver_ids,
         routing_reason, admin_override_enabled
    FROM approval_requests
   WHERE status = 'pending' AND change_type = 'stage_change'
     AND change_payload ->> 'stage_id' = $1
   ORDER BY created_at DESC
   LIMIT 1)";

ApprovalRequestRow decode_approval_request_row(const pqxx::row& row) {
  ApprovalRequestRow request{
      .id = read_uuid(row["id"]),
      .change_type = read_text(row["change_type"]),
      .routing_reason = read_optional_text(row["routing_reason"]),
      .admin_override_enabled = row["admin_override_enabled"].as<bool>(),
  };
  // The statement casts the uuid array to text, so each id is parsed back here. One bad id throws
  // and fails the whole request, rather than returning it with an approver missing.
  for (const auto& text : read_text_array(row["eligible_approver_ids"])) {
    auto id = Uuid::parse(text);
    if (!id) throw std::runtime_error("eligible approver id is not a UUID: " + id.error());
    request.eligible_approver_ids.push_back(*id);
  }
  return request;
}

}  // namespace

Result<bool> team_has_approval_policy(Executor& executor, const Uuid& team_id) {
  auto row = one_row(executor.exec(kTeamHasApprovalPolicySql, team_id));
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return (*row)[0].as<bool>(); });
}

Result<std::optional<ApprovalRequestRow>> find_pending_stage_change_request(Executor& executor,
                                                                            const Uuid& stage_id) {
  auto rows = mapped(executor.exec(kPendingStageChangeRequestSql, stage_id.to_string()));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    // No row is a success holding an empty optional, distinct from a failed read. Both returns
    // spell out the type because the lambda's return type is deduced and must agree.
    if (rows->empty()) return std::optional<ApprovalRequestRow>();
    return std::optional<ApprovalRequestRow>(decode_approval_request_row((*rows)[0]));
  });
}

}  // namespace quorvel::db
