// Why a flag looks stale: one rule for the flag answers and for the cleanup report. It needs
// no database: it reads what the stored flag (or a cleanup candidate) carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "database/flags/feature_records.hpp"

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

// In this order, each when it holds: "Expired" (for every flag), then, for flags in lifecycle
// active or deprecated that are not long-lived, "No recent evaluations", "No evaluations in 90
// days" and "Disabled for 90+ days". Empty when the flag is not stale. All comparisons strict.
std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input, Timestamp now);
// The same at the current time.
std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input);

// Whether a stored kind text names a kind that is meant to stay: exactly "ops", "permission"
// or "config". Any other text, parsable or not, and no kind at all are not.
bool is_long_lived_kind_text(const std::optional<std::string>& flag_kind);

}  // namespace quorvel::logic
