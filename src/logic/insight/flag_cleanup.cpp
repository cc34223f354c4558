/*
 * Decides what the cleanup report advises for one flag, and gives each piece of advice its word
 * and its sentence. recommend_cleanup narrows step by step: archived flags first, then other
 * stages, long-lived kinds and age, and after those the usage and the code references. A flag
 * without references goes on to unreferenced_recommendation, the one step that weighs the scan
 * coverage. Words and sentences share one table, which is indexed by enum value for output and
 * searched by word for parsing. No state is kept between calls.
 */
#include "logic/insight/flag_cleanup.hpp"

#include <chrono>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

constexpr std::int64_t kCleanupSecondsPerDay = 86400;

}  // namespace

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
  // The index is not checked, so a new enumerator needs its row at the same position in the table;
  // otherwise this reads the wrong row or runs past the end.
  return kRecommendationTable[static_cast<std::size_t>(recommendation)];
}

// Not referenced: what the evaluations suggest depends on how far the scans can be believed.
Recommendation unreferenced_recommendation(const db::CleanupCandidateRow& candidate,
                                           CoverageState coverage) {
  // With partial coverage a reference may sit in an unscanned repository, so this comes before the
  // evaluation counts and holds even for a flag with many evaluations.
  if (coverage == CoverageState::Partial) return Recommendation::Unknown;
  if (candidate.evaluations > 0) {
    // With 5 evaluations and no repository at all, the usage alone speaks for InUse; with full
    // coverage the same 5 come from a caller the scans did not find.
    return coverage == CoverageState::None ? Recommendation::InUse : Recommendation::Investigate;
  }
  if (coverage == CoverageState::None) return Recommendation::Unverified;
  // Coverage is full and direct evaluations are zero by now, so bulk polls are the last sign of
  // use that can hold back Archive.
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
  // Reached only by a value outside the enum, since each enumerator returns from the switch.
  return "none";
}

std::optional<Recommendation> recommend_cleanup(const db::CleanupCandidateRow& candidate,
                                                Timestamp now, std::int64_t inactive_days,
                                                CoverageState coverage) {
  const bool referenced = candidate.references_count > 0;
  const std::string stage = text::to_lower_ascii(candidate.lifecycle_stage);
  // Archived flags are settled before expiry, kind and age are looked at, so a reference alone
  // decides whether they are reported.
  if (stage == "archived") {
    if (!referenced) return std::nullopt;
    return Recommendation::ArchivedReferenced;
  }
  if (stage != "active" && stage != "deprecated") return std::nullopt;

  // The comparison is strict: a flag that expires exactly at `now` has not expired yet, and one
  // without an expiry date never does.
  const bool expired = candidate.expires_at && *candidate.expires_at < now;
  // Long-lived kinds are judged by expiry alone; their age, evaluations and references play no
  // part.
  if (is_long_lived_kind_text(candidate.flag_kind)) {
    if (!expired) return std::nullopt;
    return Recommendation::PlanRemoval;
  }
  // Too young to judge by the window; a flag created exactly at its start is judged.
  if (!expired &&
      candidate.created_at > now - std::chrono::seconds(inactive_days * kCleanupSecondsPerDay))
    return std::nullopt;

  // Bulk polls count as use here, so a referenced flag seen only in them is not advised for code
  // removal.
  const bool evaluated = candidate.evaluations > 0 || candidate.bulk_evaluations > 0;
  if (referenced) {
    if (!evaluated) return Recommendation::RemoveCode;
    return stage == "deprecated" || expired ? Recommendation::PlanRemoval : Recommendation::InUse;
  }
  return unreferenced_recommendation(candidate, coverage);
}

}  // namespace quorvel::logic
