// What an answer that shows approval requests reads besides the requests: their votes and
// policies, the AI risk assessments of a page at once, and how many approvals the requests whose
// requirement AI risk raised can still reach. The handlers ask here; the approval service keeps
// the decisions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/governance/approval.hpp"
#include "database/integrations/ai_judgment.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kApprovalLogTarget = "cindral_backend::rest::approval";

// The status a word of a status filter names, the word already trimmed and lower-cased:
// "pending", "approved", "rejected", "cancelled", and "auto_approved" also written
// "autoapproved" or "auto-approved"; none for any other word.
std::optional<db::ApprovalRequestStatus> approval_status_of_filter_word(std::string_view word);

// A comma-separated status filter, in order, repeats kept; each piece trimmed and lower-cased.
// Strict: any other piece, an empty one included, fails with "invalid status: " and the piece
// as it was looked up.
std::expected<std::vector<db::ApprovalRequestStatus>, std::string> parse_approval_status(
    std::string_view filter);

enum class AiRiskStatus { Pending, Done, Failed };

// "pending", "done", "failed".
std::string_view ai_risk_status_text(AiRiskStatus status);

// The AI service's opinion of a request's risk. Advisory: it decides nothing here. Everything
// but the status is set only once the judgment is done.
struct AiRiskSummary {
  AiRiskStatus status = AiRiskStatus::Pending;
  std::optional<std::string> level;  // "low", "medium", "high" as the judgment wrote it
  std::vector<std::string> reasons;
  std::optional<nlohmann::json> signals;
  std::optional<std::string> model;
  std::optional<Timestamp> assessed_at;
  bool operator==(const AiRiskSummary&) const = default;
};

// A judgment still pending this long after it was asked for is shown as failed: its runner has
// given up or died, and approvers should not wait for it.
inline constexpr std::chrono::seconds kAiRiskPendingLimit{600};

// The summary one judgment row stands for at `now`; none for a status that shows nothing (a
// skipped judgment, or a word this version does not know).
std::optional<AiRiskSummary> ai_risk_summary_of(const db::AiJudgmentRow& row, Timestamp now);

// The requests whose reachable approvals matter: pending, with a raised requirement and
// routed to named approvers.
bool needs_reachable_count(const db::ApprovalRequest& request);

// The AI risk assessments of the requests, by request id. Never fails: a failed read is logged
// as a warning and gives no assessments. No ids: no statement.
std::unordered_map<Uuid, AiRiskSummary> load_ai_risk_assessments(
    const db::AiJudgmentRepository& judgments, std::span<const Uuid> request_ids);

// Approvals given plus eligible users who could still approve, for the requests among these
// that need it (needs_reachable_count). Never fails: a failed count is logged as a warning and
// gives no counts. None needing it: no statement.
std::unordered_map<Uuid, std::int64_t> count_reachable_approvals(
    const db::ApprovalRepository& approvals, std::span<const db::ApprovalRequest> requests);

class ApprovalRequestReads {
 public:
  ApprovalRequestReads(std::unique_ptr<db::ApprovalRepository> approvals,
                       std::unique_ptr<db::AiJudgmentRepository> judgments);

  // The team's requests in the statuses (all without a filter), newest first, and how many
  // match over all pages.
  Result<db::ApprovalRequestPage> list_team_requests(
      const Uuid& team_id, const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
      std::int64_t offset, std::int64_t limit) const;
  // Oldest first.
  Result<std::vector<db::ApprovalVote>> list_votes(const Uuid& request_id) const;
  // The votes of a page of requests in one read, by request, each oldest first; a request
  // without votes has no entry.
  Result<std::unordered_map<Uuid, std::vector<db::ApprovalVote>>> list_votes_of_requests(
      std::span<const Uuid> request_ids) const;
  // Soft-deleted policies too.
  Result<std::optional<db::ApprovalPolicy>> get_policy(const Uuid& policy_id) const;
  std::unordered_map<Uuid, AiRiskSummary> load_ai_risk_assessments(
      std::span<const Uuid> request_ids) const;
  std::unordered_map<Uuid, std::int64_t> count_reachable_approvals(
      std::span<const db::ApprovalRequest> requests) const;

 private:
  std::unique_ptr<db::ApprovalRepository> approvals_;
  std::unique_ptr<db::AiJudgmentRepository> judgments_;
};

}  // namespace quorvel::logic
