// Flag cleanup rules that need no database: what the cleanup report advises for a flag, and
// why a cleanup candidate looks stale (by the flags' own staleness rule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "database/flags/feature_records.hpp"
#include "database/insight/flag_cleanup.hpp"
#include "logic/flags/flag_staleness.hpp"

namespace quorvel::logic {

// The staleness input of a cleanup candidate, its kind read from the stored text.
StaleReasonInput stale_reason_input(const db::CleanupCandidateRow& candidate);

// What to do with a flag of the cleanup report. The declaration order is the report's order.
enum class Recommendation {
  ArchivedReferenced,
  PlanRemoval,
  InUse,
  RemoveCode,
  Unknown,
  Unverified,
  Archive,
  Investigate,
  InvestigateBulkOnly,
};

// The word of the answers and the query ("archived_referenced", "plan_removal", ...).
std::string_view recommendation_word(Recommendation recommendation);
// Exactly one of the nine words, letter case included; nothing for any other text.
std::optional<Recommendation> parse_recommendation(std::string_view word);
// The fixed sentence that explains the recommendation.
std::string_view recommendation_text(Recommendation recommendation);

// How well a team's default branches are scanned: it has no repository, some default branch
// lacks a recent scan, or every one has one.
enum class CoverageState { None, Partial, Full };

std::string_view coverage_state_word(CoverageState state);

// The recommendation for one flag of the report at `now`, or nothing when the flag does not
// belong in it: drafts, archived flags that no code references, long-lived kinds that have not
// expired, and flags younger than the window of `inactive_days` days.
std::optional<Recommendation> recommend_cleanup(const db::CleanupCandidateRow& candidate,
                                                Timestamp now, std::int64_t inactive_days,
                                                CoverageState coverage);

}  // namespace quorvel::logic
