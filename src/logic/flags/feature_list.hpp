// What the flag list pages answer beyond the flags: the page of a team's flags with the number
// of code references of each, and the stages of a page of flags with their environments. The
// FeatureLogic operations that build them are declared with the service (feature.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "database/flags/feature_repository.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "logic/flags/feature_response.hpp"
#include "logic/targeting/environment_lookup.hpp"

namespace quorvel::logic {

struct FeatureListPage {
  std::vector<FeatureResponse> features;  // by key
  std::int64_t total = 0;                 // every flag that passes the filters
  // References on default branches of each listed flag, in the order of `features`; none when
  // the team has no code-reference repository at all.
  std::optional<std::vector<std::int64_t>> code_ref_counts;
};

// The stages of a page of flags and the environments they name, each environment once.
struct StagesOfFeatures {
  db::StagesByFeature stages;  // an entry only for flags that have stages
  EnvironmentsById environments;
};

}  // namespace quorvel::logic
