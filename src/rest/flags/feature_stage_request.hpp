// POST /stages/{id}/request-change: a person asks for one stage of a flag to move towards
// deployment or rollback. The handler checks the caller's role for the move, the free texts,
// the stage, and the team's change-freeze windows (which administrators and Team Admins may
// pass with a written reason), then hands the move to the feature service, which applies the
// stage-status rules and asks the approval engine where a policy demands it, publishes the
// flag and answers it; the handler answers the whole flag.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "http/route.hpp"
#include "logic/flags/feature_response.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The body of a stage-change request; null stands for an absent text.
struct StageChangeRequestBody {
  db::RequestedStageStatus request = db::RequestedStageStatus::Deployed;
  std::optional<std::string> reason;
  std::optional<std::string> external_ref;
  std::optional<std::string> freeze_override_reason;
};

// The request's body, refused with 400 when it cannot be read.
std::expected<StageChangeRequestBody, ApiError> read_stage_change_request_body(
    const http::Request& request);

// The steps every route to a stage change shares once it knows the stage: the caller (401), the
// role the requested move needs (403, recorded as a handler deny), the free texts (400), the
// stage with its flag (404 "stage not found"), the freeze windows of its environment, then the
// feature service's change. Answers the flag as the service left it, with its stages and
// variants.
std::expected<logic::FeatureResponse, ApiError> process_stage_change_request(
    http::RequestContext& context, const Uuid& stage_id, StageChangeRequestBody body);

std::vector<http::Route> feature_stage_request_routes();

}  // namespace quorvel::rest
