// A flag's version history over HTTP: the page of its versions (newest first), the stored
// change summary of one version, and the rollback to one version.
//
// The reads decide access against the flag's team themselves. The rollback is a configuration
// change governed like a flag update: the authentication guard decides access by the flag's
// team, the freeze windows of the version's stage environments apply (an administrator or Team
// Admin passes with `freezeOverrideReason`), and the change itself runs in one transaction;
// after the commit a renamed flag's old key is announced as removed, then the flag.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> feature_version_routes();

}  // namespace quorvel::rest
