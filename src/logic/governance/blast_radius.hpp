// The blast-radius preview of a proposed flag change: which environments it reaches, what sits
// behind them, and a risk level with its markers and warnings. Read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/blast_radius.hpp"

namespace quorvel::logic {

struct BlastRadiusRequest {
  std::optional<bool> proposed_enabled;
  std::optional<std::string> change_type;  // accepted, never used
  std::optional<std::vector<std::string>> environment_ids;
  std::optional<double> rollout_percentage_delta;
};

struct BlastRadiusScore {
  std::string risk_level;  // "low", "medium" or "high"
  std::vector<std::string> markers;
  bool operator==(const BlastRadiusScore&) const = default;
};

// Markers in this order, with their points: "production-impact" 3, "dependency-heavy" (more
// than 2 links) 2, "high-traffic" (more than 9999 evaluations) 2, "large-rollout-delta"
// (absolute delta 50 or more) 2, "disable-impact" (a proposal to disable, not an absent one) 2.
// Level: 5 points or more "high", 2 to 4 "medium", else "low".
BlastRadiusScore score_blast_radius(bool touches_production, std::int64_t dependency_count,
                                    std::int64_t evaluations_7d, double rollout_percentage_delta,
                                    std::optional<bool> proposed_enabled);

struct BlastRadiusPreview {
  std::string risk_level;
  std::string summary;
  std::vector<db::BlastRadiusEnvironment> affected_environments;
  std::int64_t affected_clients = 0;
  std::int64_t affected_contexts = 0;
  std::int64_t dependency_count = 0;
  std::int64_t evaluation_volume_7d = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> risk_markers;
};

// None when no flag has the id. Listed environment ids are parsed after the flag is found (the
// first malformed one is "invalid environment_id"); a non-empty list selects the flag team's
// environments among them, otherwise the environments of the flag's stages are taken.
Result<std::optional<BlastRadiusPreview>> preview_blast_radius(db::Executor& executor,
                                                               const Uuid& feature_id,
                                                               const BlastRadiusRequest& request);

}  // namespace quorvel::logic
