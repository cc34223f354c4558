// What the SCIM service tells an identity provider about itself: its configuration, its two
// resource types and their schemas. Fixed documents, built anew for every request; only the
// locations of the configuration and the resource types depend on the request's base URL.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace quorvel::logic {

// The service provider configuration; its location under `base_url` (trailing "/" dropped).
json::Json scim_service_provider_config(std::string_view base_url);

// The User and Group resource types, in that order.
json::Json scim_resource_types(std::string_view base_url);

// The User and Group schemas, in that order; their locations are paths without the base.
json::Json scim_schemas();

}  // namespace quorvel::logic
