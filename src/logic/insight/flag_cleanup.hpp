// Flag cleanup rules that need no database: why a flag looks stale.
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

// In this order, each when it holds: "Expired" (for every flag), then, for flags in lifecycle
// active or deprecated that are not long-lived, "No recent evaluations", "No evaluations in 90
// days" and "Disabled for 90+ days". Empty when the flag is not stale. All comparisons strict.
std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input, Timestamp now);
// The same at the current time.
std::vector<std::string> compute_stale_reasons(const StaleReasonInput& input);

}  // namespace quorvel::logic
