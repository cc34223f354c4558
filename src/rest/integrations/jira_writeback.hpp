// The write-back settings of a Jira integration over REST: the whole configuration saved at once
// (its credential never answered), and the resumption of a write-back that Jira's refusal of the
// credential paused. Who may call them is the access policy's decision, made before a handler
// runs.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "http/route.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_settings.hpp"

namespace quorvel::rest {

// `enabled`, `comments` and `remoteLink` required booleans; `authKind`, `accountEmail` and
// `credential` optional strings, null meaning the same as absent. Unknown keys are ignored. An
// object only: no array of the values is taken.
json::Decoded<logic::UpdateJiraWritebackRequest> decode_update_jira_writeback(
    const json::Json& body);

std::vector<http::Route> jira_writeback_routes();

}  // namespace quorvel::rest
