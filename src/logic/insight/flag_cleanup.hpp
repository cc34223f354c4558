// Flag cleanup rules that need no database: why a flag looks stale, and what the cleanup
// report advises for a flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "database/flags/feature_records.hpp"
#include "database/insight/flag_cleanup.hpp"

namespace quorvel::logic {

// What the staleness rule reads of a flag.
struct StaleReasonInput {
  std::string lifecycle_stage;  // as stored; compared lower-cased
  std::int64_t evaluation_count_90d = 0;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> last_evaluated_at;
  Timestamp created_at;
  // Kinds that are meant to stay (ops, permission, config) are never stale for lack of use.
  bool long_lived = false;
  bool active = true;
};

StaleReasonInput stale_reason_input(const db::Feature& feature);

// In this order, each when it holds: "Expired" (for every flag), then, for flags in lifecycle
// active or deprecated that are not long-lived, "No recent evaluations", "No evaluations in 90
// days" and "Disabled for 90+ days". Empty when the flag is not stale. All comparisons strict.
std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input, Timestamp now);
// The same at the current time.
std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input);

// Whether a stored kind text names a kind that is meant to stay: exactly "ops", "permission"
// or "config". Any other text, parsable or not, and no kind at all are not.
bool is_long_lived_kind_text(const std::optional<std::string>& flag_kind);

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
