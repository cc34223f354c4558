#include "logic/insight/flag_cleanup.hpp"

#include <chrono>

#include "core/text.hpp"
#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::logic {
namespace {

constexpr auto kStaleRecentWindow = std::chrono::days(30);
constexpr auto kStaleLongWindow = std::chrono::days(90);
constexpr std::int64_t kCleanupSecondsPerDay = 86400;

bool is_long_lived_kind(const std::optional<db::FlagKind>& kind) {
  if (!kind) return false;
  switch (*kind) {
    case db::FlagKind::Ops:
    case db::FlagKind::Permission:
    case db::FlagKind::Config:
      return true;
    case db::FlagKind::Release:
    case db::FlagKind::Experiment:
      return false;
  }
  return false;
}

// The stored flag and the cleanup candidate carry the same columns under the same names.
template <class Flag>
StaleReasonInput stale_reason_input_of(const Flag& flag, bool long_lived) {
  return StaleReasonInput{
      .lifecycle_stage = flag.lifecycle_stage,
      .evaluation_count_90d = flag.evaluation_count_90d,
      .expires_at = flag.expires_at,
      .last_evaluated_at = flag.last_evaluated_at,
      .created_at = flag.created_at,
      .long_lived = long_lived,
      .active = flag.active,
  };
}

}  // namespace

StaleReasonInput stale_reason_input(const db::Feature& feature) {
  return stale_reason_input_of(feature, is_long_lived_kind(feature.flag_kind));
}

std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input, Timestamp now) {
  std::vector<std::string> reasons;
  if (input.expires_at && *input.expires_at < now) reasons.emplace_back("Expired");

  const std::string stage = text::to_lower_ascii(input.lifecycle_stage);
  if ((stage != "active" && stage != "deprecated") || input.long_lived) return reasons;

  const Timestamp recent_cutoff = now - kStaleRecentWindow;
  const Timestamp long_cutoff = now - kStaleLongWindow;
  if (input.created_at < recent_cutoff &&
      (!input.last_evaluated_at || *input.last_evaluated_at < recent_cutoff))
    reasons.emplace_back("No recent evaluations");
  if (input.created_at < long_cutoff && input.evaluation_count_90d == 0)
    reasons.emplace_back("No evaluations in 90 days");
  if (input.created_at < long_cutoff && !input.active)
    reasons.emplace_back("Disabled for 90+ days");
  return reasons;
}

std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input) {
  return compute_stale_reasons(input, now());
}

bool is_long_lived_kind_text(const std::optional<std::string>& flag_kind) {
  if (!flag_kind) return false;
  // A text that names no kind is judged like a release flag, not refused.
  auto kind = db::parse_flag_kind(*flag_kind);
  return kind && is_long_lived_kind(*kind);
}

StaleReasonInput stale_reason_input(const db::CleanupCandidateRow& candidate) {
  return stale_reason_input_of(candidate, is_long_lived_kind_text(candidate.flag_kind));
}

namespace {

struct RecommendationRow {
  Recommendation recommendation;
  std::string_view word;
  std::string_view text;
};

// In declaration order, so an entry is found by the enum's value.
constexpr RecommendationRow kRecommendationTable[] = {
    {Recommendation::ArchivedReferenced, "archived_referenced",
     "Code still references an archived flag"},
    {Recommendation::PlanRemoval, "plan_removal", "Deprecated or expired: plan removal"},
    {Recommendation::InUse, "in_use", "In use"},
    {Recommendation::RemoveCode, "remove_code",
     "Remove the code at the listed locations, then archive"},
    {Recommendation::Unknown, "unknown",
     "Unknown: scan the repositories that are not covered first"},
    {Recommendation::Unverified, "unverified",
     "Not evaluated (or only in bulk polls), and no code scans. Check the code before you "
     "archive."},
    {Recommendation::Archive, "archive", "Archive the flag"},
    {Recommendation::Investigate, "investigate",
     "Investigate: dynamic key, repository not registered, or a caller outside the team"},
    {Recommendation::InvestigateBulkOnly, "investigate_bulk_only",
     "Investigate: seen only in OFREP bulk polls, never read on its own"},
};

const RecommendationRow& recommendation_entry(Recommendation recommendation) {
  return kRecommendationTable[static_cast<std::size_t>(recommendation)];
}

// Not referenced: what the evaluations suggest depends on how far the scans can be believed.
Recommendation unreferenced_recommendation(const db::CleanupCandidateRow& candidate,
                                           CoverageState coverage) {
  if (coverage == CoverageState::Partial) return Recommendation::Unknown;
  if (candidate.evaluations > 0) {
    return coverage == CoverageState::None ? Recommendation::InUse : Recommendation::Investigate;
  }
  if (coverage == CoverageState::None) return Recommendation::Unverified;
  return candidate.bulk_evaluations > 0 ? Recommendation::InvestigateBulkOnly
                                        : Recommendation::Archive;
}

}  // namespace

std::string_view recommendation_word(Recommendation recommendation) {
  return recommendation_entry(recommendation).word;
}

std::optional<Recommendation> parse_recommendation(std::string_view word) {
  for (const auto& entry : kRecommendationTable) {
    if (entry.word == word) return entry.recommendation;
  }
  return std::nullopt;
}

std::string_view recommendation_text(Recommendation recommendation) {
  return recommendation_entry(recommendation).text;
}

std::string_view coverage_state_word(CoverageState state) {
  switch (state) {
    case CoverageState::None:
      return "none";
    case CoverageState::Partial:
      return "partial";
    case CoverageState::Full:
      return "full";
  }
  return "none";
}

std::optional<Recommendation> recommend_cleanup(const db::CleanupCandidateRow& candidate,
                                                Timestamp now, std::int64_t inactive_days,
                                                CoverageState coverage) {
  const bool referenced = candidate.references_count > 0;
  const std::string stage = text::to_lower_ascii(candidate.lifecycle_stage);
  if (stage == "archived") {
    if (!referenced) return std::nullopt;
    return Recommendation::ArchivedReferenced;
  }
  if (stage != "active" && stage != "deprecated") return std::nullopt;

  const bool expired = candidate.expires_at && *candidate.expires_at < now;
  if (is_long_lived_kind_text(candidate.flag_kind)) {
    if (!expired) return std::nullopt;
    return Recommendation::PlanRemoval;
  }
  // Too young to judge by the window; a flag created exactly at its start is judged.
  if (!expired &&
      candidate.created_at > now - std::chrono::seconds(inactive_days * kCleanupSecondsPerDay))
    return std::nullopt;

  const bool evaluated = candidate.evaluations > 0 || candidate.bulk_evaluations > 0;
  if (referenced) {
    if (!evaluated) return Recommendation::RemoveCode;
    return stage == "deprecated" || expired ? Recommendation::PlanRemoval : Recommendation::InUse;
  }
  return unreferenced_recommendation(candidate, coverage);
}

}  // namespace quorvel::logic
