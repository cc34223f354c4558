// The Jira issue links of a flag over REST: the list, adding a link and removing one. Reading
// takes the read check of the flag's team; the two writes take authorize_external_link_write.
#pragma once

#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/integrations/external_link_records.hpp"
#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/integrations/external_link.hpp"
#include "rest/error.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest {

std::vector<http::Route> external_link_routes();

// May `caller` change the links of the flag? A flag that does not exist is 404 "Feature <id>
// not found" to everyone, before the caller is looked at. A system client acts only on its own
// team's flags (otherwise a `policy_deny` record, then 403 `forbidden` "System client token is
// not allowed for this resource"); a person is judged as for changing the flag.
std::expected<void, ApiError> authorize_external_link_write(const app::AppState& app,
                                                            const logic::AuthenticatedUser& caller,
                                                            const Uuid& feature_id);

// `CreateExternalLinkRequest`: `system` and `externalKey` required, `url` optional (null as
// absent); also as an array of the three in that order.
json::Decoded<logic::CreateExternalLinkRequest> decode_create_external_link(const json::Json& body);

// `ExternalLinkResponse`: id, featureId, system, externalKey, url, createdBy, createdAt.
nlohmann::ordered_json external_link_json(const db::ExternalLinkRow& link);

}  // namespace quorvel::rest
