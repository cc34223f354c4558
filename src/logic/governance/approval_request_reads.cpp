/*
 * Gathers what is shown beside approval requests: it parses status filters, turns judgment rows
 * into risk summaries, and loads assessments and reachable counts for a whole batch in one read
 * each. The free functions hold the logic, and ApprovalRequestReads owns the two repositories and
 * lends them out. Reads of requests, votes and policies hand errors back to the caller. The two
 * batch extras log a failure and return an empty map, so their callers cannot tell a failed read
 * from having nothing to show.
 */
#include "logic/governance/approval_request_reads.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace quorvel::logic {
namespace {

// Both words go into the find_for_subjects lookup, so they have to stay the words the judgment
// rows are stored under.
constexpr std::string_view kApprovalRequestSubject = "approval_request";
constexpr std::string_view kApprovalRiskKind = "approval_risk";

// The judgment's verdict as the approval-risk runner writes it into `derived`; members of
// another shape are left out rather than failing the answer.
void read_risk_verdict(const nlohmann::json& derived, AiRiskSummary& summary) {
  if (!derived.is_object()) return;
  if (const auto* level = json::find(derived, "level"); level != nullptr && level->is_string()) {
    summary.level = level->get<std::string>();
  }
  if (const auto* reasons = json::find(derived, "reasons");
      reasons != nullptr && reasons->is_array()) {
    // Elements that are not strings are skipped one by one and the rest keep their order: ["a", 3,
    // "b"] gives "a" and "b".
    for (const auto& reason : *reasons) {
      if (reason.is_string()) summary.reasons.push_back(reason.get<std::string>());
    }
  }
  // Taken over whole, whatever its JSON type, unlike the level and the reasons.
  if (const auto* signals = json::find(derived, "signals"); signals != nullptr) {
    summary.signals = *signals;
  }
}

}  // namespace

std::optional<db::ApprovalRequestStatus> approval_status_of_filter_word(std::string_view word) {
  using Status = db::ApprovalRequestStatus;
  if (word == "pending") return Status::Pending;
  if (word == "approved") return Status::Approved;
  if (word == "rejected") return Status::Rejected;
  if (word == "cancelled") return Status::Cancelled;
  if (word == "auto_approved" || word == "autoapproved" || word == "auto-approved") {
    return Status::AutoApproved;
  }
  return std::nullopt;
}

std::expected<std::vector<db::ApprovalRequestStatus>, std::string> parse_approval_status(
    std::string_view filter) {
  std::vector<db::ApprovalRequestStatus> statuses;
  // The loop ends only after the piece behind the last comma is handled. "pending, Approved" gives
  // "pending" and "approved"; "pending," gives a second, empty piece and fails, as does an empty
  // filter. After a trailing comma start equals the filter's length, which substr still accepts.
  for (std::size_t start = 0;;) {
    const std::size_t comma = filter.find(',', start);
    const std::string piece = text::unicode_lower(
        text::trim(filter.substr(start, comma == std::string_view::npos ? filter.npos : comma - start)));
    auto status = approval_status_of_filter_word(piece);
    if (!status) return std::unexpected("invalid status: " + piece);
    statuses.push_back(*status);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return statuses;
}

std::string_view ai_risk_status_text(AiRiskStatus status) {
  switch (status) {
    case AiRiskStatus::Pending:
      return "pending";
    case AiRiskStatus::Done:
      return "done";
    case AiRiskStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status lacks a case.
  return "failed";
}

std::optional<AiRiskSummary> ai_risk_summary_of(const db::AiJudgmentRow& row, Timestamp now) {
  if (row.status == "done") {
    // The row's status alone makes it Done; without a usable verdict the summary just has no
    // level, reasons or signals.
    AiRiskSummary summary{.status = AiRiskStatus::Done};
    if (row.derived) read_risk_verdict(*row.derived, summary);
    summary.model = row.model;
    summary.assessed_at = row.completed_at;
    return summary;
  }
  if (row.status == "failed") return AiRiskSummary{.status = AiRiskStatus::Failed};
  if (row.status == "pending") {
    // The comparison is strict: at exactly 600 seconds the judgment still shows as pending, past
    // that as failed. Only the summary changes, the row stays as it is.
    const bool overdue = now - row.created_at > kAiRiskPendingLimit;
    return AiRiskSummary{.status = overdue ? AiRiskStatus::Failed : AiRiskStatus::Pending};
  }
  return std::nullopt;
}

bool needs_reachable_count(const db::ApprovalRequest& request) {
  return request.status == db::ApprovalRequestStatus::Pending &&
         request.required_approvers_override.has_value() &&
         !request.eligible_approver_ids.empty();
}

std::unordered_map<Uuid, AiRiskSummary> load_ai_risk_assessments(
    const db::AiJudgmentRepository& judgments, std::span<const Uuid> request_ids) {
  std::unordered_map<Uuid, AiRiskSummary> assessments;
  if (request_ids.empty()) return assessments;
  auto rows = judgments.find_for_subjects(kApprovalRequestSubject, request_ids, kApprovalRiskKind);
  if (!rows) {
    log::get(kApprovalLogTarget)->warn("Could not load AI risk assessments: {}", rows.error());
    return assessments;
  }
  // One clock reading serves the whole batch, so rows of the same age get the same status.
  const Timestamp at = now();
  for (const auto& row : *rows) {
    if (auto summary = ai_risk_summary_of(row, at)) {
      // If a subject has several rows, the last one that yields a summary wins; a row without one
      // neither adds nor removes an entry.
      assessments.insert_or_assign(row.subject_id, std::move(*summary));
    }
  }
  return assessments;
}

std::unordered_map<Uuid, std::int64_t> count_reachable_approvals(
    const db::ApprovalRepository& approvals, std::span<const db::ApprovalRequest> requests) {
  std::vector<Uuid> ids;
  for (const auto& request : requests) {
    // Requests that do not need a count get no entry in the result, which is different from a
    // count of zero.
    if (needs_reachable_count(request)) ids.push_back(request.id);
  }
  if (ids.empty()) return {};
  auto counts = approvals.count_reachable_approvals(ids);
  if (!counts) {
    log::get(kApprovalLogTarget)->warn("Could not count reachable approvals: {}", counts.error());
    return {};
  }
  return std::move(*counts);
}

// Takes ownership of both repositories. Neither may be null, since the methods dereference them
// unchecked.
ApprovalRequestReads::ApprovalRequestReads(std::unique_ptr<db::ApprovalRepository> approvals,
                                           std::unique_ptr<db::AiJudgmentRepository> judgments)
    : approvals_(std::move(approvals)), judgments_(std::move(judgments)) {}

Result<db::ApprovalRequestPage> ApprovalRequestReads::list_team_requests(
    const Uuid& team_id, const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
    std::int64_t offset, std::int64_t limit) const {
  return approvals_->list_requests_filtered(team_id, statuses, offset, limit);
}

Result<std::vector<db::ApprovalVote>> ApprovalRequestReads::list_votes(
    const Uuid& request_id) const {
  return approvals_->list_votes(request_id);
}

Result<std::unordered_map<Uuid, std::vector<db::ApprovalVote>>>
ApprovalRequestReads::list_votes_of_requests(std::span<const Uuid> request_ids) const {
  return approvals_->list_votes_of_requests(request_ids);
}

Result<std::optional<db::ApprovalPolicy>> ApprovalRequestReads::get_policy(
    const Uuid& policy_id) const {
  return approvals_->get_policy(policy_id);
}

std::unordered_map<Uuid, AiRiskSummary> ApprovalRequestReads::load_ai_risk_assessments(
    std::span<const Uuid> request_ids) const {
  // The namespace is needed: inside the class the bare name finds this member, which hides the
  // free function.
  return logic::load_ai_risk_assessments(*judgments_, request_ids);
}

std::unordered_map<Uuid, std::int64_t> ApprovalRequestReads::count_reachable_approvals(
    std::span<const db::ApprovalRequest> requests) const {
  // Qualified for the same reason as in load_ai_risk_assessments.
  return logic::count_reachable_approvals(*approvals_, requests);
}

}  // namespace quorvel::logic
