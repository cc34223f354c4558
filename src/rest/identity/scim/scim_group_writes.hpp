// The SCIM Groups an identity provider creates, reads, replaces and patches. A write answers
// the group as its own transaction left it, read before the commit and sent once the commit
// succeeded, so that an answered error always means nothing was written.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> scim_group_write_routes();

}  // namespace quorvel::rest
