// POST /api/v1/teams/{team_id}/ai/flag-kind/backfill: a system administrator queues the AI kind
// judgments of a team's flags that have no kind yet, at most 500 a call, so a large team is
// classified by repeated calls. It only queues; the judgments run in the background.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> flag_kind_backfill_routes();

}  // namespace quorvel::rest
