// What a caller asks of one stage of a flag when it moves the stage towards deployment or
// rollback, shared by the feature service, which applies the change, and the approval engine,
// which decides whether it needs approval first.
#pragma once

#include <optional>
#include <string>

#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::logic {

// The status asked for (its word: db::db_text). The approved statuses are never asked for:
// they follow a request, by approval or at once.
using StageChangeRequest = db::RequestedStageStatus;

struct StageChangeOptions {
  // The ticket or change id that asked for the change.
  std::optional<std::string> external_ref;
  // Why the change is asked for.
  std::optional<std::string> reason;
  // Whether the reason goes to the AI justification check once the change is stored.
  bool justification_check_requested = false;
};

}  // namespace quorvel::logic
