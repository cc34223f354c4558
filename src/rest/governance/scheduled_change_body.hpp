// The JSON of scheduled changes: a change as every scheduled-change answer writes it.
#pragma once

#include <nlohmann/json.hpp>

#include "database/governance/scheduled_change.hpp"

namespace quorvel::rest {

// `ScheduledChangeResponse`: the nineteen columns in table order, camelCase, every key present
// (absent values as null), ids in lower-case hyphenated form, times in UTC with "Z".
nlohmann::ordered_json scheduled_change_json(const db::ScheduledFeatureChange& change);

}  // namespace quorvel::rest
