// POST /teams/{team_id}/features/bulk-actions: one action over many flags of the team, answered
// with a result per requested id (in request order) and, for an export, the exported rows.
// The team-scoped write check is the authentication guard's; the handler only names the caller
// as the actor of the records it writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "http/route.hpp"
#include "logic/flags/feature_bulk.hpp"

namespace quorvel::rest {

// The request body: unknown keys are passed over; null reads as absent for the optional keys.
struct BulkFeatureActionRequest {
  std::vector<std::string> feature_ids;  // parsed by the handler, in order
  logic::BulkFeatureAction action = logic::BulkFeatureAction::Export;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> tags;
  std::optional<db::LifecycleStage> lifecycle_stage;
  std::optional<bool> archive_confirmation;
};

json::Decoded<BulkFeatureActionRequest> decode_bulk_feature_action(const json::Json& value);

std::vector<http::Route> feature_bulk_routes();

}  // namespace quorvel::rest
