// A team's flag addressed by its key, for scripts and CI jobs that know names, not ids: the
// flag read by key, and a stage change addressed by flag key and environment name. The change
// resolves its stage and then takes exactly the road of a stage-change request on the stage's
// id, with its checks, approval hand-off, answer and failures.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> feature_by_key_routes();

}  // namespace quorvel::rest
