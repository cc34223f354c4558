// What developers ask the server about itself while wiring an SDK or OpenFeature provider.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

// GET /api/v1/developer/ofrep-status (`ofrep_status`): probes the database, then answers the
// status document with URLs as the caller reached us (forwarding headers first, then Host).
// A failed probe is logged with the database's text and answered with the generic 500.
std::vector<http::Route> developer_routes();

}  // namespace quorvel::rest
