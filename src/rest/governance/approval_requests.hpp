// The approval request endpoints: a team's requests page by page, and approve, reject and cancel
// of one request, each answered with the request in its one JSON form.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> approval_request_routes();

}  // namespace quorvel::rest
